// The event-record accessors: JSON ranges, sections and texts
// with their defaults, counters, field text lengths, 32-bit readings and the
// column list. Each rule is a table of inputs and the exact result or the
// exact what() text of the failure it raises.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "boundary/frame.h"
#include "events/accessors.h"
#include "events/columns.h"

namespace {

using netfeat::Json;

// Malformed text raises the library's parse_error here. The result is a temporary, so tests keep
// it in a named Json before calling a reader that returns a reference into it.
Json parse(const std::string& text) {
    return Json::parse(text);
}

// The what() text of whatever `f` raises, or "<no exception>".
template <class F>
std::string failure_of(F&& f) {
    // Both the library's errors and std::invalid_argument derive from std::exception, so one
    // handler serves every table that compares messages. It drops the exception type; tests for
    // which the type matters use their own try block.
    try {
        f();
    } catch (const std::exception& e) {
        // The message is copied into the returned string while the exception is still alive;
        // keeping the bare pointer would leave it dangling after the handler ends.
        return e.what();
    }
    // This differs from every message the tables expect, so a call that wrongly succeeds shows up
    // as a failed comparison.
    return "<no exception>";
}

const char kNotAnObject[] = "Counter container must be an object";

// The key goes at the end without quotes or escaping, so "age" gives "Expected a non-negative
// uint64 integer: age".
std::string counter_message(const std::string& key) {
    return "Expected a non-negative uint64 integer: " + key;
}

// The library raises 302 when a value is converted to a type it does not hold. Its type name
// "number" covers signed, unsigned and floating values alike, which is why 5, -5 and 2.5 share one
// expected text.
std::string type_error_302(const std::string& type) {
    return "[json.exception.type_error.302] type must be string, but is " + type;
}

// The library raises 306 when value() is called on something other than an object. Here the
// container is at fault, whereas 302 blames the member found inside it.
std::string type_error_306(const std::string& type) {
    return "[json.exception.type_error.306] cannot use value() with " + type;
}

// ---------------------------------------------------------------------------
// JSON range

std::vector<std::string> range_of(const Json& list) {
    std::vector<std::string> seen;
    // This is the library's own iteration: an array gives its elements, an object its member
    // values, null nothing, and any other scalar itself once. Each element is recorded as
    // serialised text, so the number 1 and the text "1" stay distinguishable.
    for (const Json& element : list)
        seen.push_back(element.dump());
    return seen;
}

TEST(JsonRange, VisitsArraysObjectsNullAndScalars) {
    using V = std::vector<std::string>;
    // Object members come out in key order because the library's default object is a sorted map
    // comparing bytes. For the mixed-name row the first bytes are 0x42 (B), 0x61 (a), 0x62 (b) and
    // 0xC3 (the accented letter in UTF-8), giving 3, 2, 1, 4.
    const struct {
        const char* list;
        V visited;
    } cases[] = {
        {R"([1,"a",null,[2,3],{"k":1}])", {"1", "\"a\"", "null", "[2,3]", "{\"k\":1}"}},
        {"[]", {}},
        // Member values in ascending byte order of the names, whatever the
        // order in the text: "B" < "a" < "b" < "\u00e9".
        {R"({"b":1,"\u00e9":4,"a":2,"B":3})", {"3", "2", "1", "4"}},
        {"{}", {}},
        {"null", {}},
        {"5", {"5"}},
        {"-2", {"-2"}},
        {"1.5", {"1.5"}},
        {"true", {"true"}},
        {"false", {"false"}},
        {R"("x")", {"\"x\""}},
        {R"("")", {"\"\""}},  // the empty text is still one value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(range_of(parse(c.list)), c.visited);
    }
}

// While parsing, the second "a" overwrites the value stored by the first, so the object holds one
// member and the range has nothing else to visit.
TEST(JsonRange, ADuplicateMemberNameVisitsTheLastValueOnce) {
    EXPECT_EQ(range_of(parse(R"({"a":1,"a":2})")), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------------------------
// member_or_empty_object

// Both readers that hand out references refuse a temporary document, whose
// members would be gone before the reference is used.
template <class T, class = void>
struct SectionReaderTakes : std::false_type {};
// This specialisation is chosen only if the call compiles for an argument of type T. When overload
// resolution rejects the call, substitution fails quietly and the primary template's false_type
// stands, so a refusal can be tested without breaking the build.
template <class T>
struct SectionReaderTakes<
    T, std::void_t<decltype(netfeat::member_or_empty_object(std::declval<T>(), "k"))>>
    : std::true_type {};
template <class T, class = void>
struct TextReaderTakes : std::false_type {};
// The same detection for the text reader. std::declval<T>() yields an lvalue when T is a reference
// such as const Json&, and an rvalue when T is Json or Json&&.
template <class T>
struct TextReaderTakes<
    T, std::void_t<decltype(netfeat::string_member_or_empty(std::declval<T>(), "k"))>>
    : std::true_type {};
static_assert(SectionReaderTakes<const Json&>::value && SectionReaderTakes<Json&>::value);
// A const Json& parameter by itself would also bind to a temporary. These assertions stop the
// build if the overload set ever starts accepting one.
static_assert(!SectionReaderTakes<Json>::value && !SectionReaderTakes<Json&&>::value);
static_assert(TextReaderTakes<const Json&>::value && TextReaderTakes<Json&>::value);
static_assert(!TextReaderTakes<Json>::value && !TextReaderTakes<Json&&>::value);

TEST(MemberOrEmptyObject, GivesTheMemberWhateverItsTypeOrAnEmptyObject) {
    // The default applies to absence alone: a member that is present comes back unchanged, even
    // null or false. Callers therefore cannot assume that the result is an object.
    const struct {
        const char* record;
        const char* result;
    } cases[] = {
        {"{}", "{}"},
        {R"({"http":{"a":1}})", "{}"},  // another section does not count
        {R"({"FLOW":{"a":1}})", "{}"},  // names match byte for byte
        {R"({"flow":{"age":3}})", R"({"age":3})"},
        {R"({"flow":{}})", "{}"},
        {R"({"flow":null})", "null"},
        {R"({"flow":5})", "5"},
        {R"({"flow":"text"})", R"("text")"},
        {R"({"flow":[1]})", "[1]"},
        {R"({"flow":false})", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // The record needs a name because the reader returns a reference into it, which the dump()
        // below still uses.
        const Json record = parse(c.record);
        EXPECT_EQ(netfeat::member_or_empty_object(record, "flow").dump(), c.result);
    }
}

TEST(MemberOrEmptyObject, ARecordThatIsNotAnObjectRaisesTypeError306) {
    // The record's own type decides, before any lookup: an array whose element has a "flow" member
    // fails just like an empty array.
    const struct {
        const char* record;
        const char* type;
    } cases[] = {
        {"null", "null"}, {"[]", "array"},   {R"([{"flow":{}}])", "array"}, {"5", "number"},
        {"-5", "number"}, {"1.5", "number"}, {R"("x")", "string"},          {"true", "boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const Json record = parse(c.record);
        EXPECT_EQ(failure_of([&] { (void)netfeat::member_or_empty_object(record, "flow"); }),
                  type_error_306(c.type));
    }
}

// The section reader passes a wrong type through silently, and the counter reader is the one that
// rejects it. Changing either one alone would move or lose this failure.
TEST(MemberOrEmptyObject, ANonObjectSectionMakesTheNextCounterReadFail) {
    for (const char* record : {R"({"flow":null})", R"({"flow":[]})", R"({"flow":"x"})"}) {
        SCOPED_TRACE(record);
        const Json r = parse(record);
        // This refers to the member inside r, so r must outlive it.
        const Json& flow = netfeat::member_or_empty_object(r, "flow");
        EXPECT_EQ(failure_of([&] { (void)netfeat::read_counter(flow, "age"); }), kNotAnObject);
    }
    const Json without = parse("{}");
    // A missing section differs from a null one: the default is an empty object, which passes the
    // container check, and the absent counter then reads as 0.
    EXPECT_EQ(netfeat::read_counter(netfeat::member_or_empty_object(without, "flow"), "age"), 0u);
}

// ---------------------------------------------------------------------------
// string_member_or_empty

TEST(StringMemberOrEmpty, GivesTheTextOrTheEmptyText) {
    // The expected text is a std::string rather than a char pointer because the last row contains
    // a zero byte. It is built with an explicit length of 2, as a plain literal would end before
    // its first character.
    const struct {
        const char* container;
        std::string text;
    } cases[] = {
        {"{}", ""},
        {R"({"other":"x"})", ""},
        {R"({"State":"x"})", ""},  // names match byte for byte
        {R"({"state":"est"})", "est"},
        {R"({"state":""})", ""},
        {R"({"state":"caf\u00e9"})", "caf\xC3\xA9"},  // escapes resolved, UTF-8 bytes
        {R"({"state":"a\"b\\c\n"})", "a\"b\\c\n"},
        {R"({"state":"\u0000z"})", std::string("\0z", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const Json container = parse(c.container);
        EXPECT_EQ(netfeat::string_member_or_empty(container, "state"), c.text);
    }
}

// A member that is null counts as present, so it raises instead of giving the empty text.
TEST(StringMemberOrEmpty, APresentNonTextRaisesTypeError302) {
    const struct {
        const char* container;
        const char* type;
    } cases[] = {
        {R"({"state":null})", "null"},        {R"({"state":5})", "number"},
        {R"({"state":-5})", "number"},        {R"({"state":2.5})", "number"},
        {R"({"state":true})", "boolean"},     {R"({"state":["a"]})", "array"},
        {R"({"state":{"a":"b"}})", "object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const Json container = parse(c.container);
        EXPECT_EQ(failure_of([&] { (void)netfeat::string_member_or_empty(container, "state"); }),
                  type_error_302(c.type));
    }
}

// The empty-text default covers a missing member, not a missing container: null raises here, while
// an empty object gives "".
TEST(StringMemberOrEmpty, AContainerThatIsNotAnObjectRaisesTypeError306) {
    const struct {
        const char* container;
        const char* type;
    } cases[] = {
        {"null", "null"},     {"[]", "array"},      {"7", "number"},
        {R"("x")", "string"}, {"false", "boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const Json container = parse(c.container);
        EXPECT_EQ(failure_of([&] { (void)netfeat::string_member_or_empty(container, "state"); }),
                  type_error_306(c.type));
    }
}

// ---------------------------------------------------------------------------
// read_counter

TEST(ReadCounter, ReadsNonNegativeIntegersAndZeroWhenAbsent) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through double would
    // return 9007199254740992. The last two values are the signed and unsigned 64-bit maxima, so
    // neither half of the range may be cut off.
    const struct {
        const char* container;
        std::uint64_t value;
    } cases[] = {
        {"{}", 0},
        {R"({"other":5})", 0},
        {R"({"Age":5})", 0},  // names match byte for byte
        {R"({"age":0})", 0},
        {R"({"age":-0})", 0},  // a signed integer that is not negative
        {R"({"age":1})", 1},
        {R"({"age":9007199254740993})", 9007199254740993u},  // no double rounding
        {R"({"age":9223372036854775807})", 9223372036854775807u},
        {R"({"age":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const Json container = parse(c.container);
        EXPECT_EQ(netfeat::read_counter(container, "age"), c.value);
    }
}

// The parser stores non-negative integers as unsigned, but std::int64_t values are stored as
// signed. A reader accepting the unsigned kind alone would pass the parsed cases and fail here, so
// the sign has to be checked as well as the kind.
TEST(ReadCounter, SignedNonNegativeValuesBuiltInMemoryAreAccepted) {
    const Json container = {{"age", std::int64_t{42}},
                            {"big", std::numeric_limits<std::int64_t>::max()}};
    EXPECT_EQ(netfeat::read_counter(container, "age"), 42u);
    EXPECT_EQ(netfeat::read_counter(container, "big"), 9223372036854775807u);
}

TEST(ReadCounter, AnythingButANonNegativeIntegerRaisesInvalidArgument) {
    // The stored kind matters, not just the numeric value: 1.0, 3.0 and 1e2 are whole numbers, but
    // a fraction or an exponent makes the parser store a double, which is refused.
    for (const char* value :
         {"-1", "-9223372036854775808", "1.0", "3.0", "0.0", "-0.0", "0.5", "1e2", "1E0",
          "18446744073709551616",  // too large for 64 bits: a double
          "true", "false", R"("1")", R"("")", "null", "[]", "[1]", "{}", R"({"a":1})"}) {
        SCOPED_TRACE(value);
        const Json container = parse(std::string(R"({"bytes_toclient":)") + value + "}");
        // Catching std::invalid_argument by name makes the exception type part of the check. A
        // library type_error would escape this handler and fail the test.
        try {
            (void)netfeat::read_counter(container, "bytes_toclient");
            // Reached when the call returns normally. The failure is non-fatal, so the remaining
            // values are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), counter_message("bytes_toclient").c_str());
        }
    }
}

TEST(ReadCounter, TheMessageNamesTheKeyAsGiven) {
    const Json container = parse(R"({"pkts_toserver":-1,"x y":true,"\u00e9":null})");
    for (const std::string key : {"pkts_toserver", "x y", "\xC3\xA9"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(failure_of([&] { (void)netfeat::read_counter(container, key.c_str()); }),
                  counter_message(key));
    }
}

// The container check has to come before the lookup. Otherwise null or an array would look like an
// object lacking the key and read as 0.
TEST(ReadCounter, AContainerThatIsNotAnObjectFailsEvenForAnAbsentKey) {
    for (const char* container : {"null", "[]", R"([{"age":1}])", "0", "1.5", R"("age")", "true"}) {
        SCOPED_TRACE(container);
        const Json c = parse(container);
        try {
            (void)netfeat::read_counter(c, "age");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), kNotAnObject);
        }
    }
}

// ---------------------------------------------------------------------------
// read_int32

TEST(ReadInt32, IntegersKeepTheirLow32BitsDoublesTruncateTowardZero) {
    // The smallest value has two sources in this table: it is the real result of wrapping
    // 2147483648, and also the fixed answer for doubles that do not fit. A caller cannot tell the
    // two apart from the result.
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // Integers wrap: -2147483649 has low bits 0x7FFFFFFF and reads as 2147483647. Doubles do not:
    // -2147483649.0 gives the minimum. Truncation comes before the range check, so 2147483647.9
    // still fits and reads as 2147483647.
    const struct {
        const char* value;
        std::int32_t result;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"404", 404},
        {"-1", -1},
        {"2147483647", 2147483647},
        {"2147483648", kMin},
        {"-2147483648", kMin},
        {"-2147483649", 2147483647},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"4294967496", 200},  // 2^32 + 200
        {"-4294967297", -1},
        {"18446744073709551615", -1},
        {"-9223372036854775808", 0},
        {"200.9", 200},
        {"-1.5", -1},
        {"-0.5", 0},
        {"-1.9999999", -1},
        {"2147483647.9", 2147483647},
        {"-2147483648.9", kMin},
        {"2147483648.0", kMin},  // outside the 32-bit range
        {"-2147483649.0", kMin},
        {"1e300", kMin},
        {"-1e300", kMin},
        {"18446744073709551616", kMin},  // a double, too large
        {"true", 1},
        {"false", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(netfeat::read_int32(parse(c.value)), c.result);
    }
    // JSON text has no spelling for NaN or infinity, so these are built in memory. Converting such
    // a double straight to an integer is undefined in C++, and each comparison with NaN is false,
    // so a range check must be written to send NaN to the out-of-range result.
    EXPECT_EQ(netfeat::read_int32(Json(std::numeric_limits<double>::quiet_NaN())), kMin);
    EXPECT_EQ(netfeat::read_int32(Json(std::numeric_limits<double>::infinity())), kMin);
    EXPECT_EQ(netfeat::read_int32(Json(-std::numeric_limits<double>::infinity())), kMin);
}

// Booleans are not in this table because they convert to 1 and 0. The text "-1" is refused rather
// than parsed as a number.
TEST(ReadInt32, ANonNumberRaisesTypeError302) {
    const struct {
        const char* value;
        const char* type;
    } cases[] = {
        {"null", "null"},
        {R"("-1")", "string"},
        {"[]", "array"},
        {"{}", "object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Json v = parse(c.value);
        EXPECT_EQ(
            failure_of([&] { (void)netfeat::read_int32(v); }),
            std::string("[json.exception.type_error.302] type must be number, but is ") + c.type);
    }
}

// ---------------------------------------------------------------------------
// field_text_length

TEST(FieldTextLength, MeasuresWhateverItFinds) {
    // The stored kind picks the rule: a text counts its bytes, an integer is first narrowed to 32
    // bits and then printed, and null counts as absent. So 2147483648 measures 11, the length of
    // "-2147483648", not the 10 digits written.
    const struct {
        const char* value;  // the member "k"; null pointer: absent
        std::size_t length;
    } cases[] = {
        // Texts: UTF-8 bytes after escapes are resolved.
        {R"("")", 0},
        {R"("abc")", 3},
        {R"("\u00e9\u00e9\u00e9")", 6},  // three two-byte characters
        {"\"\xC3\xA9\xC3\xA9\xC3\xA9\"", 6},
        {R"("\u20ac")", 3},
        {R"("\ud83d\ude00")", 4},
        {R"("a\nb")", 3},
        {R"("\u0000")", 1},
        {R"("443")", 3},
        // Integers: decimal form of the low 32 bits, minus sign included.
        {"0", 1},
        {"-0", 1},
        {"443", 3},
        {"-7", 2},
        {"2147483647", 10},
        {"2147483648", 11},  // reads as -2147483648
        {"-2147483648", 11},
        {"-2147483649", 10},  // reads as 2147483647
        {"4294967295", 2},    // reads as -1
        {"4294967296", 1},    // reads as 0
        {"4294967297", 1},    // reads as 1
        {"-4294967297", 2},   // reads as -1
        {"18446744073709551615", 2},
        // Everything else: its compact serialisation.
        {"true", 4},
        {"false", 5},
        {"1.5", 3},
        {"2.0", 3},
        {"-0.0", 4},
        {"0.1", 3},
        {"1e-5", 5},                   // 1e-05
        {"1e300", 6},                  // 1e+300
        {"1E15", 5},                   // 1e+15
        {"18446744073709551616", 22},  // a double: 1.8446744073709552e+19
        {"[]", 2},
        {R"([1, "a"])", 7},     // [1,"a"]
        {R"(["\u0001"])", 10},  // ["\u0001"]: the escape is written back
        {"{}", 2},
        {R"({ "a" : 1 })", 7},      // {"a":1}
        {R"({"b":"\u00e9"})", 10},  // raw UTF-8 in the serialisation
        // Nothing there.
        {"null", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        // A null pointer marks the absent case and cannot be streamed as text, so the trace uses a
        // label instead.
        SCOPED_TRACE(c.value == nullptr ? "<absent>" : c.value);
        // The "other" member is present in both forms, so a length of 0 comes from "k" being
        // absent or null, not from an empty container.
        const Json container = c.value == nullptr
                                   ? parse(R"({"other":"abc"})")
                                   : parse(std::string(R"({"other":"abc","k":)") + c.value + "}");
        EXPECT_EQ(netfeat::field_text_length(container, "k"), c.length);
    }
}

// Unlike the counter and section readers, this one does not raise for a wrong container. The text
// "abcdef" gives 0, not 6, because the container itself is never measured.
TEST(FieldTextLength, AContainerThatIsNotAnObjectGivesZero) {
    for (const char* container :
         {"null", "[]", R"([{"k":"abc"}])", "12345", "1.5", R"("abcdef")", "true"}) {
        SCOPED_TRACE(container);
        // A temporary is fine here, since the result is a plain number that refers to nothing in
        // the document.
        EXPECT_EQ(netfeat::field_text_length(parse(container), "k"), 0u);
    }
}

TEST(FieldTextLength, NamesMatchByteForByte) {
    const Json container = parse(R"({"K":"abc","k ":"abcd","\u00e9":"ab"})");
    EXPECT_EQ(netfeat::field_text_length(container, "k"), 0u);
    EXPECT_EQ(netfeat::field_text_length(container, "K"), 3u);
    EXPECT_EQ(netfeat::field_text_length(container, "k "), 4u);
    EXPECT_EQ(netfeat::field_text_length(container, "\xC3\xA9"), 2u);
}

TEST(FieldTextLength, AValueThatCannotBeSerialisedGivesZero) {
    // Only a document built in memory can hold invalid UTF-8; serialising it
    // raises, and the length is then 0.
    const Json container = {{"k", Json::array({"\xFF"})}, {"t", "\xFF"}};
    // The array has to be serialised to be measured, and the library's default dump() raises on
    // invalid UTF-8. The reader turns that into 0 instead of letting it escape.
    EXPECT_EQ(netfeat::field_text_length(container, "k"), 0u);
    EXPECT_EQ(netfeat::field_text_length(container, "t"), 1u);  // a text is only counted
}

// ---------------------------------------------------------------------------
// Column lists: how a list is read, and how it shapes the columns of rows
// before the one row writer writes them.

// Writes `rows` rows of the columns "a" (an integer) and "b" (a double),
// row r holding a = r + 1 and b = 2 * (r + 1), shaped by `list`.
std::string written(const netfeat::ColumnList& list, bool empty_list_keeps_rows,
                    std::size_t rows = 1) {
    // The third field selects the slot within a row: 0 for "a", 1 for "b". The source kind decides
    // how the value is written, so the same slot type yields 1 for one column and 2.0 for the
    // other.
    const std::vector<netfeat::Column> row = {{"a", netfeat::Source::uint, 0, 0},
                                              {"b", netfeat::Source::real, 1, 0}};
    // Rows lie one after another, two slots each, matching the 2 passed to the writer. Three rows
    // give 1, 2, 2, 4, 3, 6. Unlisted columns keep their slots; shaping changes which columns are
    // read, not this layout.
    std::vector<std::uint64_t> slots;
    for (std::uint64_t r = 1; r <= rows; ++r) {
        slots.push_back(r);
        slots.push_back(2 * r);
    }
    netfeat::FastOutput out;
    netfeat::fast::write_rows(out, netfeat::shape_columns(row, list, empty_list_keeps_rows), slots,
                              2);
    // The block now belongs to this function, which must release it with std::free, not delete.
    // The text has to be copied out before that.
    char* block = out.take_block();
    const std::string text = block;
    std::free(block);
    return text;
}

// Passing true makes a name that is not a text raise at once, so a bad list never reaches the
// shaping step.
std::string shaped(const char* columns, bool empty_list_keeps_rows = false, std::size_t rows = 1) {
    return written(netfeat::read_column_list(Json::parse(columns), true), empty_list_keeps_rows,
                   rows);
}

TEST(ColumnList, KeepsExactlyTheListedNames) {
    struct Case {
        const char* columns;
        const char* rows;
    };
    // Expected columns are in byte order of their names. In the last row the empty name comes
    // first, then the one starting with a quote (0x22), then A (0x41), then the accented letter
    // (0xC3). Quotes and control characters are escaped, while other UTF-8 is written raw.
    const Case cases[] = {
        // A listed name the row lacks is the integer 0, even among doubles.
        {R"(["a","c"])", R"([{"a":1,"c":0}])"},
        {R"(["b","z"])", R"([{"b":2.0,"z":0}])"},
        {R"(["x"])", R"([{"x":0}])"},
        // Unlisted columns go; the list's order does not matter; duplicates
        // have the effect of one.
        {R"(["b","a"])", R"([{"a":1,"b":2.0}])"},
        {R"(["a","a","a"])", R"([{"a":1}])"},
        // A single text is a one-name list; an object lists its member values.
        {R"("b")", R"([{"b":2.0}])"},
        {R"({"y":"a","x":"q"})", R"([{"a":1,"q":0}])"},
        // Names match byte for byte; any text is a name, escaped as written.
        {R"(["A","","\u00e9","\"\u0001"])", "[{\"\":0,\"\\\"\\u0001\":0,\"A\":0,\"\xC3\xA9\":0}]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shaped(c.columns), c.rows) << c.columns;
    // Several rows show that the added column is 0 in each one and that "b" still steps through
    // its own slots, 2, 4 and 6, with "a" left out.
    EXPECT_EQ(shaped(R"(["b","c"])", false, 3),
              R"([{"b":2.0,"c":0},{"b":4.0,"c":0},{"b":6.0,"c":0}])");
}

TEST(ColumnList, AListNamingNothingMakesRowsNullOrLeavesThemAsTheyAre) {
    for (const char* columns : {"[]", "{}", "null"}) {
        // The row count survives even with no columns left: two rows give two nulls, not an empty
        // array.
        EXPECT_EQ(shaped(columns, false, 2), "[null,null]") << columns;
        EXPECT_EQ(shaped(columns, true, 2), R"([{"a":1,"b":2.0},{"a":2,"b":4.0}])") << columns;
    }
    // A default-constructed list counts as not given, so the rows stay whole although the flag is
    // false. An empty list that was given would turn them into null.
    EXPECT_EQ(written(netfeat::ColumnList{}, false), R"([{"a":1,"b":2.0}])");  // no list at all
}

TEST(ColumnList, ANameThatIsNotATextRaisesTypeError302OrIsMarked) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "number"},
        {"1.5", "number"},
        {"true", "boolean"},
        {R"(["a",7])", "number"},
        {R"(["a",null])", "null"},
        {R"([["a"]])", "array"},
        {R"([{"a":"a"}])", "object"},
        {R"({"k":false})", "boolean"},
        // The first name that is not a text, in list order, decides.
        {"[null,1]", "null"},
    };
    for (const auto& [columns, type] : cases) {
        const Json list = Json::parse(columns);
        // With true the reader raises at the first bad name, so in [null,1] the message says null
        // and the number is not reported.
        EXPECT_EQ(
            failure_of([&] { netfeat::read_column_list(list, true); }),
            std::string("[json.exception.type_error.302] type must be string, but is ") + type)
            << columns;
        // With false the same list is read without raising and the problem is recorded in
        // all_strings, leaving the caller to decide when, or whether, to fail.
        EXPECT_FALSE(netfeat::read_column_list(list, false).all_strings) << columns;
    }
}

TEST(ColumnList, ATextThatDoesNotParseRaises) {
    // A null pointer means no list, which is different from the text "null": that one parses and
    // is a list naming nothing.
    EXPECT_FALSE(netfeat::read_column_list(nullptr).given);
    EXPECT_EQ(netfeat::read_column_list(R"( ["b","c"] )").names.size(), 2u);
    // The column counts characters from 1: in ["a",] the closing bracket is the sixth. The parser
    // wants another value after the comma, so it rejects the bracket there.
    EXPECT_EQ(failure_of([&] { netfeat::read_column_list(R"(["a",])"); }),
              "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error "
              "while parsing value - unexpected ']'; expected '[', '{', or a literal");
}

}  // namespace
