// HTTP features: seven integers per event, "status" by its own conversion,
// never a line on stderr.
#include <string>
#include <vector>

#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

Call http(const char* events, const char* columns = nullptr) {
    return call(extract_http_features_json, events, columns);
}

// Status 0, exactly this text, nothing on stderr.
const auto expect_rows = netfeat_test::expect_silent_ok;

// A row whose members are all 0 except "status".
std::string status_row(const std::string& status) {
    return R"({"bytes_toclient":0,"bytes_toserver":0,"content_type_len":0,"method_len":0,"status":)" +
           status + R"(,"url_len":0,"user_agent_len":0})";
}

const char kZeroRow[] =
    R"({"bytes_toclient":0,"bytes_toserver":0,"content_type_len":0,"method_len":0,"status":0,)"
    R"("url_len":0,"user_agent_len":0})";

TEST(Http, RowOfOneEvent) {
    // Texts count UTF-8 bytes after escapes are resolved: "\u00e9" is two
    // bytes, "\/" one, "\u20ac" three.
    expect_rows(http(R"([{"http":{"http_method":"GET","url":"\/a\/b?q=\u20ac",)"
                     R"("http_user_agent":"\u00e9","http_content_type":"text/html",)"
                     R"("status":404,"hostname":"ignored.example","length":17},)"
                     R"("flow":{"bytes_toclient":18446744073709551615,"bytes_toserver":512,)"
                     R"("pkts_toclient":9},"src_ip":"10.0.0.1"}])"),
                R"([{"bytes_toclient":18446744073709551615,"bytes_toserver":512,)"
                R"("content_type_len":9,"method_len":3,"status":404,"url_len":10,)"
                R"("user_agent_len":2}])");
}

TEST(Http, EventListShapes) {
    const std::string zero = kZeroRow;
    const struct {
        const char* events;
        std::string rows;
    } cases[] = {
        {"[]", "[]"},
        {"null", "[]"},
        {"{}", "[]"},
        // Neither section: every member 0; an empty "http" keeps the flow's counters.
        {"[{}]", "[" + zero + "]"},
        {R"([{"dns":{"rrname":"x"}},{"http":{},"flow":{"bytes_toserver":7}}])",
         "[" + zero +
             R"(,{"bytes_toclient":0,"bytes_toserver":7,"content_type_len":0,"method_len":0,)"
             R"("status":0,"url_len":0,"user_agent_len":0}])"},
        // An object is walked over its member values in ascending name order.
        {R"({"b":{"http":{"status":2}},"a":{"http":{"status":1}},"c":{"http":{"status":3}}})",
         "[" + status_row("1") + "," + status_row("2") + "," + status_row("3") + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        expect_rows(http(c.events), c.rows);
    }
}

TEST(Http, StatusConversion) {
    const struct {
        const char* status;
        const char* expected;  // null: the call fails
    } cases[] = {
        {"404", "404"},
        {"0", "0"},
        {"-1", "-1"},
        // Integers keep their low 32 bits, read as two's complement.
        {"4294967496", "200"},   // 2^32 + 200
        {"-4294967096", "200"},  // -2^32 + 200
        {"2147483647", "2147483647"},
        {"2147483648", "-2147483648"},
        {"4294967295", "-1"},
        {"18446744073709551615", "-1"},
        {"-9223372036854775808", "0"},
        // Doubles are truncated toward zero; a result outside the 32-bit
        // range gives -2147483648.
        {"200.9", "200"},
        {"-1.5", "-1"},
        {"-0.5", "0"},
        {"404.0", "404"},
        {"2147483647.9", "2147483647"},
        {"2147483648.0", "-2147483648"},
        {"-2147483648.9", "-2147483648"},
        {"-2147483649.0", "-2147483648"},
        {"4294967496.0", "-2147483648"},  // never wrapped like an integer
        {"1e10", "-2147483648"},
        {"-1e10", "-2147483648"},
        {"1.7976931348623157e308", "-2147483648"},
        // Integers too large for 64 bits are read as doubles.
        {"18446744073709551616", "-2147483648"},
        {"-9223372036854775809", "-2147483648"},
        {"true", "1"},
        {"false", "0"},
        {"\"404\"", nullptr},
        {"null", nullptr},
        {"[404]", nullptr},
        {"{}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string events = std::string(R"([{"http":{"status":)") + c.status + "}}]";
        const Call r = http(events.c_str());
        if (c.expected == nullptr)
            netfeat_test::expect_failure(r, "");
        else
            expect_rows(r, "[" + status_row(c.expected) + "]");
    }
}

TEST(Http, FailuresLeaveOutUntouchedAndWriteNothing) {
    const struct {
        const char* events;
        const char* columns;
    } cases[] = {
        // Malformed event list.
        {"", nullptr},
        {"[{}", nullptr},
        // An event that is not an object, the list itself included.
        {"5", nullptr},
        {"\"GET\"", nullptr},
        {"true", nullptr},
        {"[{}, 5]", nullptr},
        {"[null]", nullptr},
        {"[[]]", nullptr},
        // "http" present and not an object.
        {R"([{"http":null}])", nullptr},
        {R"([{"http":"GET"}])", nullptr},
        {R"([{"http":[]}])", nullptr},
        {R"([{"http":1}])", nullptr},
        // A text member present and not a string.
        {R"([{"http":{"http_method":null}}])", nullptr},
        {R"([{"http":{"url":7}}])", nullptr},
        {R"([{"http":{"http_user_agent":["x"]}}])", nullptr},
        {R"([{"http":{"http_content_type":false}}])", nullptr},
        // "flow" present and not an object, or a counter that is not a
        // non-negative integer.
        {R"([{"flow":null}])", nullptr},
        {R"([{"flow":[]}])", nullptr},
        {R"([{"flow":{"bytes_toclient":-1}}])", nullptr},
        {R"([{"flow":{"bytes_toserver":1.5}}])", nullptr},
        {R"([{"flow":{"bytes_toserver":3.0}}])", nullptr},
        {R"([{"flow":{"bytes_toclient":"7"}}])", nullptr},
        // The column list: malformed even with no rows; a non-text name
        // once there is a row.
        {"[]", "[\"status\""},
        {"[]", ""},
        {"[{}]", "[\"status\", 5]"},
        {"[{}]", "[null]"},
        {"[{}]", "{\"a\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.events) + " / " + (c.columns ? c.columns : "(none)"));
        netfeat_test::expect_failure(http(c.events, c.columns), "");
    }
}

}  // namespace
