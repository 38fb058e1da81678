// Batch summary: events and anomalies per protocol and distinct flow source
// addresses, as one row.
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

Call summary(const char* batch, const char* columns = nullptr) {
    return call(extract_meta_features_json, batch, columns);
}

// Status 0, exactly this text, and nothing on stderr.
void expect_summary(const Call& c, const std::string& text) {
    netfeat_test::expect_ok(c, text);
    EXPECT_EQ(c.err, "");
}

TEST(Summary, CountsEveryProtocolOfATaggedBatch) {
    expect_summary(summary(R"({
        "flow": [{"src_ip":"10.0.0.1","anomaly":true}, {"src_ip":"10.0.0.1","anomaly":true},
                 {"src_ip":"10.0.0.2","anomaly":false}],
        "http": [{"anomaly":false}, {"anomaly":true}],
        "dns":  [{"anomaly":false}],
        "tls":  [],
        "fileinfo": [{"anomaly":true}]
    })"),
                   "[{\"count_dns_anomalies\":0,\"count_dns_total\":1,"
                   "\"count_flow_anomalies\":2,\"count_flow_total\":3,"
                   "\"count_http_anomalies\":1,\"count_http_total\":2,"
                   "\"count_tls_anomalies\":0,\"count_tls_total\":0,\"unique_src_ips\":2}]");
}

TEST(Summary, BatchShapesAndListShapes) {
    const struct {
        const char* batch;
        const char* row;
    } cases[] = {
        // Anything but an object counts nothing.
        {"{}", R"({"unique_src_ips":0})"},
        {"[]", R"({"unique_src_ips":0})"},
        {"null", R"({"unique_src_ips":0})"},
        {"5", R"({"unique_src_ips":0})"},
        {"\"flow\"", R"({"unique_src_ips":0})"},
        {R"([{"flow":[{"src_ip":"a","anomaly":true}]}])", R"({"unique_src_ips":0})"},
        // Members other than the four protocols are ignored.
        {R"({"fileinfo":[{}],"Flow":[{"src_ip":"a"}]})", R"({"unique_src_ips":0})"},
        // A protocol that is present gets its counts even when it holds nothing.
        {R"({"dns":[]})", R"({"count_dns_anomalies":0,"count_dns_total":0,"unique_src_ips":0})"},
        {R"({"http":null,"tls":7})", R"({"count_http_anomalies":0,"count_http_total":0,)"
                                     R"("count_tls_anomalies":0,"count_tls_total":0,)"
                                     R"("unique_src_ips":0})"},
        {R"({"dns":"x"})", R"({"count_dns_anomalies":0,"count_dns_total":0,"unique_src_ips":0})"},
        {R"({"dns":true})", R"({"count_dns_anomalies":0,"count_dns_total":0,"unique_src_ips":0})"},
        // Only the boolean true flags an event.
        {R"({"http":[{"anomaly":true},{"anomaly":false},{"anomaly":1},{"anomaly":"true"},)"
         R"({"anomaly":null},{"anomaly":[true]},{"anomaly":{"a":true}},{"Anomaly":true},{}]})",
         R"({"count_http_anomalies":1,"count_http_total":9,"unique_src_ips":0})"},
        // Elements that are not objects count nowhere; lists are not walked
        // any deeper than one level.
        {R"({"tls":[1,"x",null,true,[],[{"anomaly":true}],{"anomaly":true}]})",
         R"({"count_tls_anomalies":1,"count_tls_total":1,"unique_src_ips":0})"},
        // A list given as an object is walked over its member values; a
        // single event object therefore counts only the objects among its
        // members.
        {R"({"dns":{"b":{"anomaly":true},"a":{"anomaly":false},"c":3}})",
         R"({"count_dns_anomalies":1,"count_dns_total":2,"unique_src_ips":0})"},
        {R"({"dns":{"anomaly":true,"dns":{}}})",
         R"({"count_dns_anomalies":0,"count_dns_total":1,"unique_src_ips":0})"},
        // A "flow" object is counted, but its addresses are not read (not
        // even a null one).
        {R"({"flow":{"a":{"src_ip":"10.0.0.1","anomaly":true},"b":{"src_ip":null}}})",
         R"({"count_flow_anomalies":1,"count_flow_total":2,"unique_src_ips":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        expect_summary(summary(c.batch), std::string("[") + c.row + "]");
    }
}

TEST(Summary, DistinctSourceAddresses) {
    const struct {
        const char* flow;
        int unique;
    } cases[] = {
        // Repeats merge; events without an address and non-objects are skipped.
        {R"([{"src_ip":"10.0.0.1"},{"src_ip":"10.0.0.1"},{"src_ip":"10.0.0.2"},{},5,null])", 2},
        // Texts are compared byte for byte: no trimming, case folding, address
        // or Unicode normalisation.
        {R"([{"src_ip":"10.0.0.1"},{"src_ip":"10.0.0.1 "},{"src_ip":"010.0.0.1"}])", 3},
        {R"([{"src_ip":"fe80::1"},{"src_ip":"FE80::1"},)"
         R"({"src_ip":"fe80:0000:0000:0000:0000:0000:0000:0001"}])",
         3},
        {R"([{"src_ip":"\u00e9"},{"src_ip":"e\u0301"}])", 2},
        // Escapes are resolved first: the same bytes are the same address.
        {"[{\"src_ip\":\"\\u00e9\"},{\"src_ip\":\"\xC3\xA9\"},{\"src_ip\":\"\\u0041\"},"
         "{\"src_ip\":\"A\"}]",
         2},
        // A NUL inside an address is part of it.
        {R"([{"src_ip":"a\u0000b"},{"src_ip":"a\u0000c"},{"src_ip":"a"}])", 3},
        {R"([{"src_ip":""},{"src_ip":""}])", 1},
        {"[]", 0},
        // Addresses of events that are arrays are not read.
        {R"([[{"src_ip":"a"}]])", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flow);
        const std::string batch = std::string(R"({"flow":)") + c.flow + "}";
        const Call r = summary(batch.c_str(), R"(["unique_src_ips"])");
        expect_summary(r, "[{\"unique_src_ips\":" + std::to_string(c.unique) + "}]");
    }

    // Addresses of the other protocols are never read, whatever their type.
    expect_summary(summary(R"({"http":[{"src_ip":"a"}],"dns":[{"src_ip":5}],)"
                           R"("tls":[{"src_ip":null}],"flow":[{"src_ip":"b"}]})",
                           R"(["unique_src_ips"])"),
                   R"([{"unique_src_ips":1}])");
}

TEST(Summary, FailsSilently) {
    const struct {
        const char* batch;
        const char* columns;
    } cases[] = {
        // A flow event's address that is not a text, even after good ones.
        {R"({"flow":[{"src_ip":null}]})", nullptr},
        {R"({"flow":[{"src_ip":"10.0.0.1"},{"src_ip":167772161}]})", nullptr},
        {R"({"flow":[{"src_ip":true}]})", nullptr},
        {R"({"flow":[{"src_ip":["10.0.0.1"]}]})", nullptr},
        {R"({"flow":[{"src_ip":{"v4":"10.0.0.1"}}]})", nullptr},
        // Malformed texts.
        {"", nullptr},
        {R"({"flow":[})", nullptr},
        {"{} {}", nullptr},
        {"{}", ""},
        {"{}", "[\"unique_src_ips\""},
        // The row always exists, so a name that is not a text always fails.
        {"{}", "[5]"},
        {"{}", R"(["unique_src_ips",null])"},
        {"5", "{\"a\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.batch) + " / " + (c.columns ? c.columns : "(none)"));
        netfeat_test::expect_failure(summary(c.batch, c.columns), "");
    }
}

}  // namespace
