// The JSON conformance suite through every export, as the first text and as
// the second: a text that must be rejected fails the call with status 1, a
// text that must be accepted is never refused as malformed (the DNS
// extractor, which skips whatever is not a DNS event, accepts every one),
// and the implementation-defined texts give a status, never a crash.
#include <set>
#include <string>

#include "boundary/json_suite.h"
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

struct Export {
    const char* name;
    netfeat_test::Export fn;
    bool reports;  // writes an error line on failure
    const char* good_first;
    const char* good_second;
    std::set<int> statuses;  // every status the export can return on a call that was handed out
};

const Export kExports[] = {
    {"extract_flow_features_json",
     extract_flow_features_json,
     true,
     R"([{"flow":{"age":1}}])",
     R"(["age"])",
     {0, 1}},
    {"extract_http_features_json",
     extract_http_features_json,
     false,
     R"([{"http":{"url":"/"}}])",
     R"(["url_len"])",
     {0, 1}},
    {"extract_dns_features_json",
     extract_dns_features_json,
     true,
     R"([{"dns":{"rrname":"a"}}])",
     R"(["rrname_len"])",
     {0, 1}},
    {"extract_tls_features_json",
     extract_tls_features_json,
     false,
     R"([{"tls":{"sni":"a"}}])",
     R"(["sni_len"])",
     {0, 1}},
    {"extract_meta_features_json",
     extract_meta_features_json,
     false,
     R"({"flow":[{}]})",
     R"(["count_flow_total"])",
     {0, 1}},
    {"tag_anomalies_json", tag_anomalies_json, false, R"([{"a":1}])", "[-1]", {0, 1, 2, 3}},
};

const char kLimit[] = "nesting limit exceeded";

bool is_parse_failure(const std::string& err) {
    return err.find("[json.exception.parse_error.") != std::string::npos ||
           err.find(kLimit) != std::string::npos;
}

// What every call must show whatever the text: a known status, *out set
// exactly when the status says so, and at most one error line.
void expect_well_formed_outcome(const Export& e, const Call& r) {
    EXPECT_EQ(e.statuses.count(r.status), 1u) << "status " << r.status;
    EXPECT_EQ(r.out.has_value(), r.status == 0);
    if (r.status != 0) {
        EXPECT_TRUE(r.out_untouched);
    }
    if (e.reports && r.status == 1) {
        EXPECT_EQ(r.err.rfind(std::string(e.name) + "() error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else if (!(e.reports && r.status == 0 && r.err == "[C++] Empty flow event list\n")) {
        EXPECT_EQ(r.err, "");
    }
}

TEST(JsonSuite, EveryFileThroughEveryExport) {
    const auto files = netfeat_test::json_suite_files();
    if (files.empty())
        GTEST_SKIP() << "../shared/data/json-suite is not there: the conformance suite is skipped";
    ASSERT_EQ(files.size(), 318u);
    for (const auto& f : files) {
        for (const Export& e : kExports) {
            for (const bool as_second : {false, true}) {
                SCOPED_TRACE(std::string(e.name) + (as_second ? " second text " : " first text ") +
                             f.name);
                const Call r = as_second ? call(e.fn, e.good_first, f.text.c_str())
                                         : call(e.fn, f.text.c_str(), e.good_second);
                expect_well_formed_outcome(e, r);
                if (f.verdict == 'n') {
                    EXPECT_EQ(r.status, 1);
                    if (e.reports) {
                        EXPECT_TRUE(is_parse_failure(r.err)) << r.err;
                    }
                } else if (f.verdict == 'y') {
                    EXPECT_FALSE(is_parse_failure(r.err)) << r.err;
                }
            }
        }
        if (f.verdict == 'y') {
            // Any well-formed document is an event list to the DNS extractor.
            const Call dns = call(extract_dns_features_json, f.text.c_str(), nullptr);
            EXPECT_EQ(dns.status, 0) << f.name << ": " << dns.err;
        }
    }
}

}  // namespace
