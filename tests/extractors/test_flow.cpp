// Flow features through the shared library, as a host calls it:
// rows compared as whole output texts, and the standard error stream
// compared line for line (the empty-list notice and the one error line).
#include <string>

#include "support.h"

namespace {

using netfeat_test::Call;

// The notice accompanies a successful call, so it is compared through the err argument of
// expect_rows and never passes through error_line. The newline belongs to the expected text,
// because stderr is compared whole.
const std::string kNotice = "[C++] Empty flow event list\n";
// The row of an event that has no counters in a batch that has no categories. The zeros carry no
// decimal point, since flow counters are printed as integers, while the DNS features print 0.0.
// With a state or reason anywhere in the batch this text no longer fits, because indicator columns
// are added to each row.
const std::string kZeroRow =
    R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0})";

// A null columns pointer stands for no column list. It differs from an empty string, which is
// parsed as JSON and fails, and from the text "null", which parses and is a list naming nothing.
Call flow(const char* events, const char* columns = nullptr) {
    return netfeat_test::call(extract_flow_features_json, events, columns);
}

// Turns a bare message into the whole stderr text of a failed call. The builders below return
// messages without prefix or newline, so their results have to pass through here before they reach
// expect_failure.
std::string error_line(const std::string& what) {
    return "extract_flow_features_json() error: " + what + "\n";
}

// The caller supplies the position and the rest of the message. Columns count from 1, and an
// unexpected end of input is reported one past the last character, so "[" fails at column 2 and
// "nul" at column 4.
std::string parse_error(const std::string& where_and_what) {
    return "[json.exception.parse_error.101] parse error at " + where_and_what;
}

// Expected both for a column name that is not a text and for a state or reason that is not one.
// The message gives the JSON type but not the field, and integers and fractions are both "number".
std::string type_error_302(const std::string& type) {
    return "[json.exception.type_error.302] type must be string, but is " + type;
}

// Expected when the event itself is not an object. A "flow" member of the wrong type gives
// kNotAnObject instead, so the two messages show at which level the reading stopped.
std::string type_error_306(const std::string& type) {
    return "[json.exception.type_error.306] cannot use value() with " + type;
}

// The message names the counter and not the offending value, so -1, "1" and null all give the same
// text. Naming the counter is what lets WhichFailureWins see which of several bad counters was
// read first.
std::string counter_error(const std::string& name) {
    return "Expected a non-negative uint64 integer: " + name;
}

// One fixed text whatever the type of the "flow" member, unlike the type errors above, which end
// in a type name.
const char kNotAnObject[] = "Counter container must be an object";

// Status 0, exactly this output text and exactly this stderr text.
void expect_rows(const Call& c, const std::string& rows, const std::string& err = "") {
    netfeat_test::expect_ok(c, rows);
    // With the default err this demands silence. The cases of an empty event list are the ones
    // that pass kNotice.
    EXPECT_EQ(c.err, err);
}

// ---------------------------------------------------------------------------
// Success

TEST(Flow, AnEmptyEventListWritesTheNoticeAndYieldsAnEmptyArray) {
    // An empty array, an empty object and null all count as an empty list, and JSON whitespace
    // around or inside them makes no difference. The status stays 0, as expect_rows requires.
    for (const char* events : {"[]", "{}", "null", " [ ] ", "\n{ }\n", " null "}) {
        SCOPED_TRACE(events);
        expect_rows(flow(events), "[]", kNotice);
        // A column list changes nothing: alignment works on rows.
        expect_rows(flow(events, R"(["age","state_x"])"), "[]", kNotice);
        // Lists that name nothing. The result is still "[]" and not an array holding null, because
        // there is no row that the list could act on.
        expect_rows(flow(events, "[]"), "[]", kNotice);
        expect_rows(flow(events, "null"), "[]", kNotice);
    }
}

// An event without a "flow" member still yields a row, so the output has as many rows as the list
// has events. The DNS extractor behaves differently and skips events without its section.
TEST(Flow, ANonEmptyListIsSilent) {
    expect_rows(flow("[{}]"), "[" + kZeroRow + "]");
    expect_rows(flow("[{},{}]"), "[" + kZeroRow + "," + kZeroRow + "]");
    // Neither an empty "flow" nor an empty string as the only event is an
    // empty list.
    expect_rows(flow(R"([{"flow":{}}])"), "[" + kZeroRow + "]");
}

// The distinct non-empty texts of the whole batch decide the columns: states "closed" and
// "established" and reason "timeout" give three indicators, present in all four rows. The third
// event has no "flow" and gets zeros throughout. The empty reason of the fourth adds no column and
// leaves reason_timeout at 0.
TEST(Flow, CountersAndIndicatorsOfOneBatch) {
    const Call c = flow(R"([
        {"flow":{"bytes_toclient":10,"bytes_toserver":20,"pkts_toclient":3,"pkts_toserver":4,
                 "age":5,"state":"established","reason":"timeout"}},
        {"flow":{"bytes_toclient":1,"state":"closed","reason":"timeout"}},
        {"http":{"url":"/"}},
        {"flow":{"state":"established","reason":""}}
    ])");
    expect_rows(c,
                R"([{"age":5,"bytes_toclient":10,"bytes_toserver":20,"pkts_toclient":3,)"
                R"("pkts_toserver":4,"reason_timeout":1,"state_closed":0,"state_established":1},)"
                R"({"age":0,"bytes_toclient":1,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"reason_timeout":1,"state_closed":1,"state_established":0},)"
                R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"reason_timeout":0,"state_closed":0,"state_established":0},)"
                R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"reason_timeout":0,"state_closed":0,"state_established":1}])");
}

// Several of the ignored members hold values that would fail in a counter, such as -1, null and
// 1.5, so success shows they are not checked either. "Age" differs from "age" in case and must not
// replace the 7.
TEST(Flow, OnlyTheFlowSectionsCountersAndTextsAreRead) {
    // Other members of "flow" and of the event are ignored, whatever they hold.
    expect_rows(flow(R"([{"src_ip":null,"anomaly":"x","http":5,"flow":{"age":7,"src_port":-1,)"
                     R"("start":"2024","alerted":null,"bytes":1.5,"Age":9}}])"),
                R"([{"age":7,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0}])");
}

// The values sit at the edges of number types: 9007199254740993 is 2^53 + 1 and would come back as
// 9007199254740992 after a trip through a double, 9223372036854775808 is 2^63 and no longer fits a
// signed 64-bit integer, and 18446744073709551615 is the largest uint64. Both sides are kept as
// text so that the test itself converts nothing.
TEST(Flow, CountersAreReproducedExactly) {
    const struct {
        const char* value;
        const char* printed;
    } cases[] = {
        {"0", "0"},
        {"-0", "0"},  // a signed integer that is not negative
        {"1", "1"},
        {"4294967296", "4294967296"},
        {"9007199254740993", "9007199254740993"},  // beyond a double's precision
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string v = c.value;
        const std::string p = c.printed;
        // The same text goes into all five counters, so one call covers each of them. Here "age"
        // is written last, yet it comes first in the expected row, because output columns are
        // sorted by name and do not follow the input.
        const std::string events = R"([{"flow":{"bytes_toclient":)" + v + R"(,"bytes_toserver":)" +
                                   v + R"(,"pkts_toclient":)" + v + R"(,"pkts_toserver":)" + v +
                                   R"(,"age":)" + v + "}}]";
        expect_rows(flow(events.c_str()), R"([{"age":)" + p + R"(,"bytes_toclient":)" + p +
                                              R"(,"bytes_toserver":)" + p + R"(,"pkts_toclient":)" +
                                              p + R"(,"pkts_toserver":)" + p + "}]");
    }
}

// Whole output texts are compared, so each case checks which columns exist, their order and the
// cell values together. In the byte-order case 'Z' (0x5A) precedes 'a' (0x61), '~' (0x7E) and the
// first byte of the accented letter (0xC3), and "a" precedes "ab". That letter is written as raw
// UTF-8 even though the input escaped it, while a quote or control character is escaped again on
// output.
TEST(Flow, Categories) {
    const struct {
        const char* what;
        const char* events;
        const char* rows;
    } cases[] = {
        {"one state everywhere gives one column, 1 in every row",
         R"([{"flow":{"state":"new"}},{"flow":{"state":"new"}}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_new":1},{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
         R"("pkts_toserver":0,"state_new":1}])"},
        {"case-sensitive, upper case before lower case",
         R"([{"flow":{"state":"est"}},{"flow":{"state":"EST"}},{"flow":{"state":"Est"}}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_EST":0,"state_Est":0,"state_est":1},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_EST":1,"state_Est":0,"state_est":0},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_EST":0,"state_Est":1,"state_est":0}])"},
        {"byte order: a prefix first, then by byte value, non-ASCII last",
         "[{\"flow\":{\"reason\":\"\\u00e9\"}},{\"flow\":{\"reason\":\"ab\"}},"
         "{\"flow\":{\"reason\":\"a\"}},{\"flow\":{\"reason\":\"~\"}},{\"flow\":{\"reason\":\"Z\"}}"
         "]",
         "[{\"age\":0,\"bytes_toclient\":0,\"bytes_toserver\":0,\"pkts_toclient\":0,"
         "\"pkts_toserver\":0,\"reason_Z\":0,\"reason_a\":0,\"reason_ab\":0,\"reason_~\":0,"
         "\"reason_\xC3\xA9\":1},"
         "{\"age\":0,\"bytes_toclient\":0,\"bytes_toserver\":0,\"pkts_toclient\":0,"
         "\"pkts_toserver\":0,\"reason_Z\":0,\"reason_a\":0,\"reason_ab\":1,\"reason_~\":0,"
         "\"reason_\xC3\xA9\":0},"
         "{\"age\":0,\"bytes_toclient\":0,\"bytes_toserver\":0,\"pkts_toclient\":0,"
         "\"pkts_toserver\":0,\"reason_Z\":0,\"reason_a\":1,\"reason_ab\":0,\"reason_~\":0,"
         "\"reason_\xC3\xA9\":0},"
         "{\"age\":0,\"bytes_toclient\":0,\"bytes_toserver\":0,\"pkts_toclient\":0,"
         "\"pkts_toserver\":0,\"reason_Z\":0,\"reason_a\":0,\"reason_ab\":0,\"reason_~\":1,"
         "\"reason_\xC3\xA9\":0},"
         "{\"age\":0,\"bytes_toclient\":0,\"bytes_toserver\":0,\"pkts_toclient\":0,"
         "\"pkts_toserver\":0,\"reason_Z\":1,\"reason_a\":0,\"reason_ab\":0,\"reason_~\":0,"
         "\"reason_\xC3\xA9\":0}]"},
        {"the empty text is never a category, absent neither",
         R"([{"flow":{"state":"","reason":""}},{"flow":{}},{}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0}])"},
        {"a state and a reason with the same text are two columns; reasons sort first",
         R"([{"flow":{"state":"closed","reason":"closed"}},{"flow":{"state":"new"}}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("reason_closed":1,"state_closed":1,"state_new":0},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("reason_closed":0,"state_closed":0,"state_new":1}])"},
        {"texts are compared byte for byte: a trailing space is another category",
         R"([{"flow":{"state":"new "}},{"flow":{"state":"new"}}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_new":0,"state_new ":1},)"
         R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_new":1,"state_new ":0}])"},
        {"a category's text is written back with JSON escapes",
         R"([{"flow":{"state":"a\"b\u0001"}}])",
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
         R"("state_a\"b\u0001":1}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_rows(flow(c.events), c.rows);
    }
}

// Two calls in a row with different states. The set of categories is built anew for each call, so
// equal events can get different columns in different batches.
TEST(Flow, IndicatorColumnsDependOnTheBatch) {
    expect_rows(flow(R"([{"flow":{"state":"new"}}])"),
                R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"state_new":1}])");
    // A state_new column here would mean that categories had leaked from the call before.
    expect_rows(flow(R"([{"flow":{"state":"closed"}}])"),
                R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"state_closed":1}])");
}

// In the object, "b" is written first, but the row of "a" (age 1) comes first. In the array the
// ages 3, 1, 2 stay in that order, so rows are not sorted by content.
TEST(Flow, EventListShapes) {
    // An object is walked over its member values in name order.
    expect_rows(flow(R"({"b":{"flow":{"age":2}},"a":{"flow":{"age":1}}})"),
                R"([{"age":1,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0},{"age":2,"bytes_toclient":0,"bytes_toserver":0,)"
                R"("pkts_toclient":0,"pkts_toserver":0}])");
    // Rows keep the order of the list.
    expect_rows(flow(R"([{"flow":{"age":3}},{"flow":{"age":1}},{"flow":{"age":2}}])"),
                R"([{"age":3,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0},{"age":1,"bytes_toclient":0,"bytes_toserver":0,)"
                R"("pkts_toclient":0,"pkts_toserver":0},{"age":2,"bytes_toclient":0,)"
                R"("bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0}])");
}

// ---------------------------------------------------------------------------
// Failures: one line on stderr, status 1, *out untouched

TEST(Flow, AnArgumentThatIsNotValidJsonFails) {
    // A null columns field means the call gets no list, so the first four cases fail on the events
    // alone. The last two pair valid events with a bad column list; the empty string there is a
    // text that fails to parse, not a missing list.
    const struct {
        const char* events;
        const char* columns;
        std::string what;
    } cases[] = {
        {"", nullptr,
         parse_error("line 1, column 1: attempting to parse an empty input; check that your "
                     "input string or stream contains the expected JSON")},
        {"[", nullptr,
         parse_error("line 1, column 2: syntax error while parsing value - unexpected end of "
                     "input; expected '[', '{', or a literal")},
        {"nul", nullptr,
         parse_error("line 1, column 4: syntax error while parsing value - invalid literal; "
                     "last read: 'nul'")},
        {"[{}] []", nullptr,
         parse_error("line 1, column 6: syntax error while parsing value - unexpected '['; "
                     "expected end of input")},
        {"[{}]", R"(["age",])",
         parse_error("line 1, column 8: syntax error while parsing value - unexpected ']'; "
                     "expected '[', '{', or a literal")},
        {"[{}]", "",
         parse_error("line 1, column 1: attempting to parse an empty input; check that your "
                     "input string or stream contains the expected JSON")},
    };
    for (const auto& c : cases) {
        // The null check is needed because appending a null char pointer to a std::string is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.events) + " / " + (c.columns ? c.columns : "<none>"));
        netfeat_test::expect_failure(flow(c.events, c.columns), error_line(c.what));
    }
}

// A null inside the list fails, although null as the whole argument is an empty list. Nested
// arrays are not flattened: in [[{"flow":{}}]] the event is the inner array, and its valid content
// does not help. The empty string as the whole argument's value is likewise one event and not an
// empty list.
TEST(Flow, AnEventThatIsNotAnObjectFails) {
    const struct {
        const char* events;
        const char* type;
    } cases[] = {
        {"[1]", "number"},
        {"[-1]", "number"},
        {"[2.5]", "number"},
        {"[null]", "null"},
        {R"(["x"])", "string"},
        {R"([""])", "string"},
        {"[true]", "boolean"},
        {"[[]]", "array"},
        {R"([[{"flow":{}}]])", "array"},
        {R"({"a":5})", "number"},  // an object list's member value
        // A single non-null scalar is one event.
        {"7", "number"},
        {R"("flow")", "string"},
        {R"("")", "string"},
        {"false", "boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        netfeat_test::expect_failure(flow(c.events), error_line(type_error_306(c.type)));
    }
}

// Absent and wrong are kept apart: an event without "flow" gives a zero row, but "flow": null
// fails. An array holding a usable object is not unwrapped.
TEST(Flow, AFlowSectionThatIsNotAnObjectFails) {
    for (const char* flow_value :
         {"null", "0", "-1", "1.5", R"("x")", R"("")", "true", "[]", R"([{"age":1}])"}) {
        SCOPED_TRACE(flow_value);
        const std::string events = std::string(R"([{"flow":)") + flow_value + "}]";
        netfeat_test::expect_failure(flow(events.c_str()), error_line(kNotAnObject));
    }
}

// Each of the 17 values is tried in each of the five counters, 85 calls in all. The JSON type
// decides, not the numeric value: 1.0, 0.0 and 1e2 are whole numbers but parse as floating point
// and are refused. 18446744073709551616 is 2^64, one above the largest accepted value, and also
// parses as floating point. A counter that is null fails, whereas an absent one reads as 0.
TEST(Flow, ACounterThatIsNotANonNegativeIntegerFails) {
    for (const char* name :
         {"bytes_toclient", "bytes_toserver", "pkts_toclient", "pkts_toserver", "age"}) {
        for (const char* value : {"-1", "-9223372036854775808", "1.0", "0.0", "-0.0", "0.5", "1e2",
                                  "1E0", "18446744073709551616", R"("1")", R"("")", "true", "false",
                                  "null", "[]", "[1]", "{}"}) {
            SCOPED_TRACE(std::string(name) + " = " + value);
            const std::string events =
                std::string(R"([{"flow":{")") + name + R"(":)" + value + "}}]";
            netfeat_test::expect_failure(flow(events.c_str()), error_line(counter_error(name)));
        }
    }
}

// A null state or reason is an error, while an absent or empty one is accepted and simply gives no
// category.
TEST(Flow, AStateOrReasonThatIsNotATextFails) {
    for (const char* name : {"state", "reason"}) {
        const struct {
            const char* value;
            const char* type;
        } cases[] = {
            {"null", "null"},           {"5", "number"},     {"-5", "number"},
            {"1.5", "number"},          {"true", "boolean"}, {R"(["a"])", "array"},
            {R"({"a":"b"})", "object"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " = " + c.value);
            const std::string events =
                std::string(R"([{"flow":{")") + name + R"(":)" + c.value + "}}]";
            // The expected text depends on the type alone, because the message does not say
            // whether state or reason was at fault.
            netfeat_test::expect_failure(flow(events.c_str()), error_line(type_error_302(c.type)));
        }
    }
}

// Most cases hold two or more faults whose messages differ, so the one error line tells which
// check ran first. The order is: parse the events, parse the column list, check its names, then
// walk the events. Within one event it is bytes_toclient, bytes_toserver, pkts_toclient,
// pkts_toserver, age, state, reason. Reordering these reads changes the error a host sees.
TEST(Flow, WhichFailureWins) {
    const struct {
        const char* what;
        const char* events;
        const char* columns;
        // Holds the bare message; error_line adds the prefix and newline in the loop. The faults
        // must stay distinguishable: with state 5 and reason null, "number" proves state was read
        // first, and for "[" with "[1" the column tells them apart, 2 for the events and 3 for the
        // list.
        std::string line;
    } cases[] = {
        {"the first argument before the column list", "[", "[1",
         parse_error("line 1, column 2: syntax error while parsing value - unexpected end of "
                     "input; expected '[', '{', or a literal")},
        {"a malformed first argument before a non-text column name", "[", "[1]",
         parse_error("line 1, column 2: syntax error while parsing value - unexpected end of "
                     "input; expected '[', '{', or a literal")},
        {"the column list before any event", "[5]", "[1]", type_error_302("number")},
        {"a malformed column list before any event", R"([{"flow":null}])", "[",
         parse_error("line 1, column 2: syntax error while parsing value - unexpected end of "
                     "input; expected '[', '{', or a literal")},
        {"the first failing event: a counter before a non-object", R"([{"flow":{"age":-1}},5])",
         nullptr, counter_error("age")},
        {"the first failing event: a non-object before a counter", R"([5,{"flow":{"age":-1}}])",
         nullptr, type_error_306("number")},
        {"a failing event after good ones",
         R"([{"flow":{"age":1,"state":"new"}},{},{"flow":{"reason":7}}])", nullptr,
         type_error_302("number")},
        {"an object list is read in name order", R"({"b":{"flow":{"age":-1}},"a":{"flow":null}})",
         nullptr, kNotAnObject},
        {"counters in read order, not text order",
         R"([{"flow":{"age":-1,"pkts_toserver":-1,"pkts_toclient":-1,"bytes_toserver":-1,)"
         R"("bytes_toclient":"x"}}])",
         nullptr, counter_error("bytes_toclient")},
        {"bytes_toserver before pkts_toclient",
         R"([{"flow":{"pkts_toclient":-1,"bytes_toserver":1.0}}])", nullptr,
         counter_error("bytes_toserver")},
        {"pkts_toclient before pkts_toserver",
         R"([{"flow":{"pkts_toserver":-1,"pkts_toclient":null}}])", nullptr,
         counter_error("pkts_toclient")},
        {"pkts_toserver before age", R"([{"flow":{"age":-1,"pkts_toserver":true}}])", nullptr,
         counter_error("pkts_toserver")},
        {"counters before the texts", R"([{"flow":{"state":5,"reason":null,"age":-1}}])", nullptr,
         counter_error("age")},
        {"state before reason", R"([{"flow":{"reason":null,"state":5}}])", nullptr,
         type_error_302("number")},
        {"reason after a good state", R"([{"flow":{"state":"ok","reason":null}}])", nullptr,
         type_error_302("null")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        netfeat_test::expect_failure(flow(c.events, c.columns), error_line(c.line));
    }
}

// A failed call must leave no state behind that the next one could pick up.
TEST(Flow, AFailureAfterGoodCallsLeavesLaterCallsUnaffected) {
    netfeat_test::expect_failure(flow(R"([{"flow":{"age":-1}}])"),
                                 error_line(counter_error("age")));
    // The list keeps one column, so the other four counters, which would be 0, are dropped. The
    // silent stderr shows that the earlier error is not repeated.
    expect_rows(flow(R"([{"flow":{"age":1}}])", R"(["age"])"), R"([{"age":1}])");
}

}  // namespace
