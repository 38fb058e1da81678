// TLS features: four doubles per event, fingerprint hashes read only from
// objects, wrong shapes fail the call; never a line on stderr.
#include <string>
#include <vector>

#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

Call tls(const char* events, const char* columns = nullptr) {
    return call(extract_tls_features_json, events, columns);
}

// Status 0, exactly this text, nothing on stderr.
const auto expect_rows = netfeat_test::expect_silent_ok;

const char kZeroRow[] = R"({"ja3_len":0.0,"ja3s_len":0.0,"sni_len":0.0,"version_len":0.0})";

TEST(Tls, RowOfOneEvent) {
    expect_rows(tls(R"([{"tls":{"sni":"example.com","version":"TLS 1.\u00b3",)"
                    R"("ja3":{"hash":"b910ec17404b376cc7dfdbc1ac51f7d3","string":"771,4865"},)"
                    R"("ja3s":{"hash":"eb1d94da","string":5},"ja4":{"hash":7},"alpn_ts":[]},)"
                    R"("dns":null}])"),
                R"([{"ja3_len":32.0,"ja3s_len":8.0,"sni_len":11.0,"version_len":8.0}])");
}

TEST(Tls, EveryElementGivesARow) {
    const std::string zero = kZeroRow;
    const struct {
        const char* events;
        std::string rows;
    } cases[] = {
        {"[]", "[]"},
        {"{}", "[]"},
        {"null", "[]"},
        // Events of other protocols, and an empty "tls", give zeros.
        {R"([{"flow":{}},{"tls":{}},{"dns":{"rrname":"x"}}])",
         "[" + zero + "," + zero + "," + zero + "]"},
        // An object is walked over its member values in ascending name order.
        {R"({"b":{"tls":{"sni":"bb"}},"a":{"tls":{"sni":"a"}}})",
         R"([{"ja3_len":0.0,"ja3s_len":0.0,"sni_len":1.0,"version_len":0.0},)"
         R"({"ja3_len":0.0,"ja3s_len":0.0,"sni_len":2.0,"version_len":0.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        expect_rows(tls(c.events), c.rows);
    }
}

TEST(Tls, FingerprintHashesAreReadOnlyFromObjects) {
    const struct {
        const char* value;
        const char* length;  // null: the call fails
    } cases[] = {
        {R"({"hash":"b910ec17404b376cc7dfdbc1ac51f7d3"})", "32.0"},
        {R"({"hash":"\u00e9"})", "2.0"},
        {R"({"hash":""})", "0.0"},
        {R"({"string":"771,4865"})", "0.0"},
        {"{}", "0.0"},
        {R"("b910ec17404b376cc7dfdbc1ac51f7d3")", "0.0"},
        {"32", "0.0"},
        {"null", "0.0"},
        {"true", "0.0"},
        {R"([{"hash":"abc"}])", "0.0"},
        {R"({"hash":32})", nullptr},
        {R"({"hash":null})", nullptr},
        {R"({"hash":{"md5":"abc"}})", nullptr},
    };
    for (const char* key : {"ja3", "ja3s"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + ": " + c.value);
            // The other fingerprint is present and stays as it is.
            const char* other = std::string(key) == "ja3" ? "ja3s" : "ja3";
            const std::string events = std::string(R"([{"tls":{")") + key + "\":" + c.value +
                                       ",\"" + other + R"(":{"hash":"abcd"}}}])";
            const Call r = tls(events.c_str());
            if (c.length == nullptr) {
                netfeat_test::expect_failure(r, "");
                continue;
            }
            const std::string ja3 = std::string(key) == "ja3" ? c.length : "4.0";
            const std::string ja3s = std::string(key) == "ja3s" ? c.length : "4.0";
            expect_rows(r, R"([{"ja3_len":)" + ja3 + R"(,"ja3s_len":)" + ja3s +
                               R"(,"sni_len":0.0,"version_len":0.0}])");
        }
    }
}

TEST(Tls, FailuresLeaveOutUntouchedAndWriteNothing) {
    const struct {
        const char* events;
        const char* columns;
    } cases[] = {
        // Malformed event list.
        {"", nullptr},
        {"[{\"tls\":{}}", nullptr},
        // An element that is not an object, the list itself included.
        {"\"tls\"", nullptr},
        {"443", nullptr},
        {"false", nullptr},
        {R"([{"tls":{}},5])", nullptr},
        {"[null]", nullptr},
        {"[[]]", nullptr},
        // "tls" present and not an object.
        {R"([{"tls":null}])", nullptr},
        {R"([{"tls":"TLS 1.3"}])", nullptr},
        {R"([{"tls":1}])", nullptr},
        {R"([{"tls":[]}])", nullptr},
        {R"([{"tls":true}])", nullptr},
        // "sni" or "version" present and not a string.
        {R"([{"tls":{"sni":null}}])", nullptr},
        {R"([{"tls":{"sni":5}}])", nullptr},
        {R"([{"tls":{"version":[]}}])", nullptr},
        {R"([{"tls":{"version":1.3}}])", nullptr},
        // The column list: malformed even with no rows; a non-text name
        // once there is a row.
        {"[]", "[\"sni_len\""},
        {"[]", "nope"},
        {"[{}]", "[\"sni_len\",5]"},
        {"[{}]", "[true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.events) + " / " + (c.columns ? c.columns : "(none)"));
        netfeat_test::expect_failure(tls(c.events, c.columns), "");
    }
}

}  // namespace
