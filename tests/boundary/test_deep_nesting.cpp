// Input nested deeper than NETFEAT_MAX_DEPTH, wherever it sits, fails every
// export through the ordinary error path (status 1, *out untouched, the
// error line of the flow and DNS extractors) instead of crashing the host.
#include <string>
#include <vector>

#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

const char kLimit[] = "nesting limit exceeded: input nested deeper than 1000 arrays and objects";

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 2);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "{}";
    return text + std::string(depth, '}');
}

struct Export {
    const char* name;
    netfeat_test::Export fn;
    bool reports;              // writes an error line on failure
    const char* good_first;    // a first text it accepts
    const char* good_second;   // a second text it accepts (a column list, or the labels)
    const char* event_prefix;  // first text up to where one event's member value goes
    const char* event_suffix;
};

const Export kExports[] = {
    {"extract_flow_features_json", extract_flow_features_json, true, R"([{"flow":{"age":1}}])",
     R"(["age"])", R"([{"flow":{"age":1},"x":)", "}]"},
    {"extract_http_features_json", extract_http_features_json, false, R"([{"http":{"url":"/"}}])",
     R"(["url_len"])", R"([{"http":{"url":"/","x":)", "}}]"},
    {"extract_dns_features_json", extract_dns_features_json, true, R"([{"dns":{"rrname":"a"}}])",
     R"(["rrname_len"])", R"([{"dns":{"rrname":)", "}}]"},
    {"extract_tls_features_json", extract_tls_features_json, false, R"([{"tls":{"sni":"a"}}])",
     R"(["sni_len"])", R"([{"tls":{"ja3":)", "}}]"},
    {"extract_meta_features_json", extract_meta_features_json, false, R"({"flow":[{}]})",
     R"(["count_flow_total"])", R"({"flow":[{"src_ip":"a","x":)", "}]}"},
    {"tag_anomalies_json", tag_anomalies_json, false, R"([{"a":1}])", "[-1]", R"([{"a":)", "}]"},
};

std::string limit_line(const Export& e) {
    return e.reports ? std::string(e.name) + "() error: " + kLimit + "\n" : "";
}

TEST(DeepNesting, EveryExportRejectsItWhereverItSits) {
    for (const std::size_t depth : {100000, 1000000}) {
        for (const std::string& deep : {nested_arrays(depth), nested_objects(depth)}) {
            for (const Export& e : kExports) {
                struct Placement {
                    const char* where;
                    std::string first;
                    std::string second;
                };
                const Placement placements[] = {
                    {"as the event list", deep, e.good_second},
                    {"as a list element", "[" + deep + "]", e.good_second},
                    {"inside one event", e.event_prefix + deep + e.event_suffix, e.good_second},
                    {"as the second text", e.good_first, deep},
                    {"inside the second text", e.good_first, "[" + deep + ",\"a\"]"},
                };
                for (const Placement& p : placements) {
                    SCOPED_TRACE(std::string(e.name) + " " + p.where + ", depth " +
                                 std::to_string(depth) + (deep[0] == '[' ? " arrays" : " objects"));
                    const Call r = call(e.fn, p.first.c_str(), p.second.c_str());
                    netfeat_test::expect_failure(r, limit_line(e));
                }
            }
        }
    }
}

TEST(DeepNesting, TheLimitCountsArraysAndObjectsTogether) {
    // [{"a": repeated 500 times is 1000 levels: accepted, and serialised
    // back whole. One more array makes 1001.
    std::string at_limit;
    for (int i = 0; i < NETFEAT_MAX_DEPTH / 2; ++i)
        at_limit += "[{\"a\":";
    at_limit += "0";
    for (int i = 0; i < NETFEAT_MAX_DEPTH / 2; ++i)
        at_limit += "}]";
    const std::string tagged = at_limit.substr(0, at_limit.size() - 2) + ",\"anomaly\":true}]";
    netfeat_test::expect_ok(call(tag_anomalies_json, at_limit.c_str(), "[-1]"), tagged);

    const std::string beyond = "[" + at_limit + "]";
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        netfeat_test::expect_failure(call(e.fn, beyond.c_str(), e.good_second), limit_line(e));
        netfeat_test::expect_failure(call(e.fn, e.good_first, beyond.c_str()), limit_line(e));
    }
}

TEST(DeepNesting, TheSuitesDeepFiles) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP()
            << "../shared/data is not there: the conformance suite's deep files are skipped";
    const std::string suite = data + "/json-suite/";
    const std::string too_deep[] = {
        netfeat_test::read_file(suite + "n_structure_100000_opening_arrays.json"),
        netfeat_test::read_file(suite + "n_structure_open_array_object.json"),
    };
    const std::string within =
        netfeat_test::read_file(suite + "i_structure_500_nested_arrays.json");
    ASSERT_FALSE(within.empty());
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        for (const std::string& text : too_deep) {
            ASSERT_FALSE(text.empty());
            netfeat_test::expect_failure(call(e.fn, text.c_str(), e.good_second), limit_line(e));
            netfeat_test::expect_failure(call(e.fn, e.good_first, text.c_str()), limit_line(e));
        }
        // 500 levels are within the limit: whatever the export makes of a
        // list holding an array, the depth is not the reason.
        const Call r = call(e.fn, within.c_str(), e.good_second);
        EXPECT_EQ(r.err.find(kLimit), std::string::npos) << r.err;
    }
    // The DNS extractor skips anything but DNS events: 500 levels give no rows.
    netfeat_test::expect_ok(call(extract_dns_features_json, within.c_str(), nullptr), "[]");
}

}  // namespace
