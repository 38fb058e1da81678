// Flow features through the shared library, as a host calls it:
// rows compared as whole output texts, and the standard error stream
// compared line for line (the empty-list notice and the one error line).
//
// This program also replaces the global operator new, so that one test can
// make allocations fail part-way through a call (memory running out while
// working). Unarmed, the replacement only forwards to glibc's malloc.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support.h"

#include "sanitized.h"

#ifndef NETFEAT_SANITIZED
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>

// glibc's own entry points, so that the compiler does not pair them with
// new and delete expressions.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);

namespace {
bool g_counting = false;
long g_allocations = 0;     // operator new calls while counting
long g_fail_at = 0;         // the first of them that fails (0: none)
bool g_fail_after = false;  // every later one fails too
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting) {
        ++g_allocations;
        if (g_fail_at != 0 &&
            (g_allocations == g_fail_at || (g_fail_after && g_allocations > g_fail_at)))
            throw std::bad_alloc();
    }
    if (void* p = __libc_malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    __libc_free(p);
}
#endif

namespace {

using netfeat_test::Call;

const std::string kNotice = "[C++] Empty flow event list\n";
const std::string kZeroRow =
    R"({"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0})";

Call flow(const char* events, const char* columns = nullptr) {
    return netfeat_test::call(extract_flow_features_json, events, columns);
}

std::string error_line(const std::string& what) {
    return "extract_flow_features_json() error: " + what + "\n";
}

std::string parse_error(const std::string& where_and_what) {
    return "[json.exception.parse_error.101] parse error at " + where_and_what;
}

std::string type_error_302(const std::string& type) {
    return "[json.exception.type_error.302] type must be string, but is " + type;
}

std::string type_error_306(const std::string& type) {
    return "[json.exception.type_error.306] cannot use value() with " + type;
}

std::string counter_error(const std::string& name) {
    return "Expected a non-negative uint64 integer: " + name;
}

const char kNotAnObject[] = "Counter container must be an object";

// Status 0, exactly this output text and exactly this stderr text.
void expect_rows(const Call& c, const std::string& rows, const std::string& err = "") {
    netfeat_test::expect_ok(c, rows);
    EXPECT_EQ(c.err, err);
}

// ---------------------------------------------------------------------------
// Success

TEST(Flow, AnEmptyEventListWritesTheNoticeAndYieldsAnEmptyArray) {
    for (const char* events : {"[]", "{}", "null", " [ ] ", "\n{ }\n", " null "}) {
        SCOPED_TRACE(events);
        expect_rows(flow(events), "[]", kNotice);
        // A column list changes nothing: alignment works on rows.
        expect_rows(flow(events, R"(["age","state_x"])"), "[]", kNotice);
        expect_rows(flow(events, "[]"), "[]", kNotice);
        expect_rows(flow(events, "null"), "[]", kNotice);
    }
}

TEST(Flow, ANonEmptyListIsSilent) {
    expect_rows(flow("[{}]"), "[" + kZeroRow + "]");
    expect_rows(flow("[{},{}]"), "[" + kZeroRow + "," + kZeroRow + "]");
    // Neither an empty "flow" nor an empty string as the only event is an
    // empty list.
    expect_rows(flow(R"([{"flow":{}}])"), "[" + kZeroRow + "]");
}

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

TEST(Flow, OnlyTheFlowSectionsCountersAndTextsAreRead) {
    // Other members of "flow" and of the event are ignored, whatever they hold.
    expect_rows(flow(R"([{"src_ip":null,"anomaly":"x","http":5,"flow":{"age":7,"src_port":-1,)"
                     R"("start":"2024","alerted":null,"bytes":1.5,"Age":9}}])"),
                R"([{"age":7,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0}])");
}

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
        const std::string events = R"([{"flow":{"bytes_toclient":)" + v + R"(,"bytes_toserver":)" +
                                   v + R"(,"pkts_toclient":)" + v + R"(,"pkts_toserver":)" + v +
                                   R"(,"age":)" + v + "}}]";
        expect_rows(flow(events.c_str()), R"([{"age":)" + p + R"(,"bytes_toclient":)" + p +
                                              R"(,"bytes_toserver":)" + p + R"(,"pkts_toclient":)" +
                                              p + R"(,"pkts_toserver":)" + p + "}]");
    }
}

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

TEST(Flow, IndicatorColumnsDependOnTheBatch) {
    expect_rows(flow(R"([{"flow":{"state":"new"}}])"),
                R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"state_new":1}])");
    expect_rows(flow(R"([{"flow":{"state":"closed"}}])"),
                R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
                R"("pkts_toserver":0,"state_closed":1}])");
}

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
// Column alignment

TEST(Flow, ColumnAlignment) {
    const char* const events = R"([{"flow":{"bytes_toclient":5,"age":9,"state":"new"}},)"
                               R"({"flow":{"state":"closed","reason":"timeout"}}])";
    const struct {
        const char* what;
        const char* columns;
        const char* rows;
    } cases[] = {
        {"only the listed counter", R"(["age"])", R"([{"age":9},{"age":0}])"},
        {"counters are dropped when not listed", R"(["state_new","reason_timeout"])",
         R"([{"reason_timeout":0,"state_new":1},{"reason_timeout":1,"state_new":0}])"},
        {"names the batch did not produce are 0", R"(["state_other","state","zzz","age"])",
         R"([{"age":9,"state":0,"state_other":0,"zzz":0},{"age":0,"state":0,"state_other":0,)"
         R"("zzz":0}])"},
        {"duplicates have the effect of one", R"(["age","age","bytes_toclient","age"])",
         R"([{"age":9,"bytes_toclient":5},{"age":0,"bytes_toclient":0}])"},
        {"a single text is a one-name list", R"("bytes_toclient")",
         R"([{"bytes_toclient":5},{"bytes_toclient":0}])"},
        {"an object lists its member values", R"({"z":"age","a":"state_new"})",
         R"([{"age":9,"state_new":1},{"age":0,"state_new":0}])"},
        {"names match byte for byte", R"(["AGE","state_New"," age"])",
         R"([{" age":0,"AGE":0,"state_New":0},{" age":0,"AGE":0,"state_New":0}])"},
        {"the empty text is a column too", R"([""])", R"([{"":0},{"":0}])"},
        {"the list's order does not matter", R"(["state_new","age","bytes_toclient"])",
         R"([{"age":9,"bytes_toclient":5,"state_new":1},{"age":0,"bytes_toclient":0,)"
         R"("state_new":0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_rows(flow(events, c.columns), c.rows);
    }
}

TEST(Flow, AColumnListThatListsNothingLeavesTheRowsUnchanged) {
    const char* const events = R"([{"flow":{"age":9,"state":"new"}}])";
    const std::string rows = R"([{"age":9,"bytes_toclient":0,"bytes_toserver":0,)"
                             R"("pkts_toclient":0,"pkts_toserver":0,"state_new":1}])";
    expect_rows(flow(events, nullptr), rows);
    for (const char* columns : {"[]", "null", "{}", " [ ] "}) {
        SCOPED_TRACE(columns);
        expect_rows(flow(events, columns), rows);
    }
}

// ---------------------------------------------------------------------------
// Failures: one line on stderr, status 1, *out untouched

TEST(Flow, AnArgumentThatIsNotValidJsonFails) {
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
        SCOPED_TRACE(std::string(c.events) + " / " + (c.columns ? c.columns : "<none>"));
        netfeat_test::expect_failure(flow(c.events, c.columns), error_line(c.what));
    }
}

TEST(Flow, AColumnNameThatIsNotATextFails) {
    const struct {
        const char* columns;
        const char* type;
    } cases[] = {
        {"[1]", "number"},         {"[-1]", "number"},
        {"[1.5]", "number"},       {"[null]", "null"},
        {"[true]", "boolean"},     {R"([["age"]])", "array"},
        {R"([{}])", "object"},     {R"(["age",7])", "number"},
        {"5", "number"},           {"false", "boolean"},
        {R"({"k":null})", "null"}, {R"([null,1])", "null"},  // the first bad name in list order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        netfeat_test::expect_failure(flow("[{}]", c.columns), error_line(type_error_302(c.type)));
    }
}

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

TEST(Flow, AFlowSectionThatIsNotAnObjectFails) {
    for (const char* flow_value :
         {"null", "0", "-1", "1.5", R"("x")", R"("")", "true", "[]", R"([{"age":1}])"}) {
        SCOPED_TRACE(flow_value);
        const std::string events = std::string(R"([{"flow":)") + flow_value + "}]";
        netfeat_test::expect_failure(flow(events.c_str()), error_line(kNotAnObject));
    }
}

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
            netfeat_test::expect_failure(flow(events.c_str()), error_line(type_error_302(c.type)));
        }
    }
}

TEST(Flow, WhichFailureWins) {
    const struct {
        const char* what;
        const char* events;
        const char* columns;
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

TEST(Flow, AnEmptyListWithABadColumnListWritesTheNoticeThenTheErrorLine) {
    for (const char* events : {"[]", "{}", "null"}) {
        SCOPED_TRACE(events);
        netfeat_test::expect_failure(flow(events, "[1]"),
                                     kNotice + error_line(type_error_302("number")));
        netfeat_test::expect_failure(flow(events, R"(["age",null])"),
                                     kNotice + error_line(type_error_302("null")));
        netfeat_test::expect_failure(
            flow(events, "[1"),
            kNotice + error_line(parse_error("line 1, column 3: syntax error while parsing "
                                             "array - unexpected end of input; expected ']'")));
    }
    // A malformed event list writes no notice.
    netfeat_test::expect_failure(
        flow("[", "[1]"),
        error_line(parse_error("line 1, column 2: syntax error while parsing value - unexpected "
                               "end of input; expected '[', '{', or a literal")));
}

TEST(Flow, AFailureAfterGoodCallsLeavesLaterCallsUnaffected) {
    netfeat_test::expect_failure(flow(R"([{"flow":{"age":-1}}])"),
                                 error_line(counter_error("age")));
    expect_rows(flow(R"([{"flow":{"age":1}}])", R"(["age"])"), R"([{"age":1}])");
}

#ifndef NETFEAT_SANITIZED

// What one call did in a child process in which operator new failed from
// its fail_at-th call on (only that one unless fail_after).
struct ChildOutcome {
    bool returned = false;  // the export returned: status, out and err are set
    int status = -1;
    bool out_untouched = false;
    std::string out;
    std::string err;       // everything the child wrote to stderr
    long allocations = 0;  // operator new calls during the export
    std::string other;     // what else ended the child
};

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

int g_report_fd = -1;

[[noreturn]] void on_terminate() {
    const char text[] = "std::terminate";
    write_all(g_report_fd, text, sizeof text - 1);
    _exit(3);
}

ChildOutcome flow_in_child(long fail_at, bool fail_after, const char* events, const char* columns) {
    int report[2];
    int err[2];
    if (pipe(report) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        close(err[1]);
        g_report_fd = report[1];
        std::set_terminate(on_terminate);
        static char sentinel;
        char* out = &sentinel;
        g_allocations = 0;
        g_fail_at = fail_at;
        g_fail_after = fail_after;
        g_counting = true;
        const int status = extract_flow_features_json(events, columns, &out);
        g_counting = false;
        // "<status> <allocations> <U: out untouched, S: set>" and the text.
        const std::string text = std::to_string(status) + " " + std::to_string(g_allocations) +
                                 " " + (out == &sentinel ? "U" : "S") +
                                 (out != &sentinel && out != nullptr ? out : "");
        write_all(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    close(err[1]);
    ChildOutcome o;
    const std::string text = read_all(report[0]);
    o.err = read_all(err[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        std::istringstream in(text);
        char mark = 0;
        in >> o.status >> o.allocations >> mark;
        o.returned = static_cast<bool>(in);
        o.out_untouched = mark == 'U';
        o.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!o.returned)
        o.other = "child ended with wait status " + std::to_string(wait_status) + ", report <" +
                  text + ">";
    return o;
}

// Memory running out while working: status 1, *out untouched, and exactly
// the one error line with the allocation failure's text, wherever it
// strikes. Every operator new of one call is made to fail in turn (only
// that one, then that one and every later one), each in a child process so
// that a failure which ends the process is reported, not fatal to the run.
TEST(Flow, MemoryRunningOutWhileWorkingIsOneErrorLine) {
    const struct {
        const char* events;
        const char* columns;
        const char* rows;
    } cases[] = {
        {R"([{"flow":{"bytes_toclient":1,"age":2,"state":"new","reason":"timeout"}},)"
         R"({"flow":{"state":"closed","reason":"timeout"}},{}])",
         R"(["age","state_new","reason_timeout","other","age"])",
         R"([{"age":2,"other":0,"reason_timeout":1,"state_new":1},)"
         R"({"age":0,"other":0,"reason_timeout":1,"state_new":0},)"
         R"({"age":0,"other":0,"reason_timeout":0,"state_new":0}])"},
        {R"({"b":{"flow":{"state":"new","pkts_toserver":5}},"a":{"flow":{"reason":"x"}}})", nullptr,
         R"([{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
         R"("pkts_toserver":0,"reason_x":1,"state_new":0},{"age":0,"bytes_toclient":0,)"
         R"("bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":5,"reason_x":0,"state_new":1}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        const ChildOutcome clean = flow_in_child(0, false, c.events, c.columns);
        ASSERT_TRUE(clean.returned) << clean.other;
        EXPECT_EQ(clean.status, 0);
        EXPECT_EQ(clean.out, c.rows);
        EXPECT_EQ(clean.err, "");
        const long total = clean.allocations;
        ASSERT_GT(total, 10) << "the test's operator new does not see the call's allocations";
        for (const bool fail_after : {false, true}) {
            for (long n = 1; n <= total; ++n) {
                SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) +
                             (fail_after ? " and every later one" : ""));
                const ChildOutcome o = flow_in_child(n, fail_after, c.events, c.columns);
                ASSERT_TRUE(o.returned) << o.other << "; stderr <" << o.err << ">";
                EXPECT_EQ(o.status, 1);
                EXPECT_TRUE(o.out_untouched);
                EXPECT_EQ(o.err, error_line("std::bad_alloc"));
            }
        }
    }
}

#else

TEST(Flow, MemoryRunningOutWhileWorkingIsOneErrorLine) {
    GTEST_SKIP() << "operator new is not replaced under a sanitizer runtime";
}

#endif

}  // namespace
