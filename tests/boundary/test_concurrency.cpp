// All exports called from several threads at once, many thousands of calls
// over succeeding and failing inputs: every call gives exactly what it gives
// alone, and every failing flow or DNS call writes its error line. Built
// with NETFEAT_TSAN, ThreadSanitizer watches the same calls for races.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "real_logs/monitor_logs.h"
#include "support.h"

namespace {

struct Case {
    netfeat_test::Export fn;
    std::string first;
    std::string second;
    bool has_second;
};

struct Result {
    int status;
    std::string text;
};

Result run(const Case& c) {
    char* out = nullptr;
    Result r{c.fn(c.first.c_str(), c.has_second ? c.second.c_str() : nullptr, &out), ""};
    if (r.status == 0 && out != nullptr)
        r.text = out;
    free_allocated(out);
    return r;
}

std::vector<Case> cases() {
    std::string events = netfeat_test::read_file(NETFEAT_SOURCE_DIR "/examples/sample_events.json");
    std::string labels = netfeat_test::read_file(NETFEAT_SOURCE_DIR "/examples/sample_labels.json");
    std::vector<Case> all = {
        {extract_flow_features_json, events, "", false},
        {extract_flow_features_json, events, R"(["age","state_closed","x"])", true},
        {extract_flow_features_json, "[]", "", false},                        // notice, then []
        {extract_flow_features_json, R"([{"flow":{"age":-1}}])", "", false},  // error line
        {extract_http_features_json, events, R"(["url_len","status"])", true},
        {extract_http_features_json, "[1]", "", false},
        {extract_dns_features_json, events, "", false},
        {extract_dns_features_json, "[{\"dns\":{}}", "", false},  // error line
        {extract_tls_features_json, events, "", false},
        {extract_tls_features_json, events, "[1]", true},
        {tag_anomalies_json, events, labels, true},
        {tag_anomalies_json, "[{}]", "[1,2]", true},
        {extract_meta_features_json, R"({"flow":)" + events + R"(,"dns":[{"anomaly":true}]})", "",
         false},
        {extract_meta_features_json, "{}", R"(["unique_src_ips","count_dns_total"])", true},
    };
    // A slice of a real log makes the calls long enough to overlap a lot.
    const std::string data = netfeat_test::shared_data_dir();
    if (!data.empty()) {
        auto lines = netfeat_test::read_lines(netfeat_test::monitor_log(data, "ad-network-02"));
        lines.resize(std::min<std::size_t>(lines.size(), 200));
        const std::string log = netfeat_test::as_array(lines);
        for (auto fn : {extract_flow_features_json, extract_http_features_json,
                        extract_dns_features_json, extract_tls_features_json})
            all.push_back({fn, log, "", false});
    }
    return all;
}

TEST(Concurrency, EveryExportOnManyThreadsGivesWhatItGivesAlone) {
    const std::vector<Case> all = cases();
    testing::internal::CaptureStderr();
    std::vector<Result> expected;
    for (const Case& c : all)
        expected.push_back(run(c));
    const std::string alone = testing::internal::GetCapturedStderr();

    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread walks the cases from a different place.
                for (std::size_t i = 0; i < all.size(); ++i) {
                    const std::size_t k = (i * (t + 1) + round) % all.size();
                    const Result r = run(all[k]);
                    if (r.status != expected[k].status || r.text != expected[k].text)
                        ++mismatches;
                    ++calls;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::string together = testing::internal::GetCapturedStderr();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(calls.load(), kThreads * kRounds * static_cast<int>(all.size()));
    // Lines of concurrent calls may interleave, but none is lost: each
    // message appears once per failing call.
    const int per_round = kThreads * kRounds;
    for (const char* message : {"[C++] Empty flow event list",
                                "extract_flow_features_json() error: Expected a non-negative "
                                "uint64 integer: age",
                                "extract_dns_features_json() error: [json.exception.parse_error"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(netfeat_test::count_of(alone, message), 1u);
        EXPECT_EQ(netfeat_test::count_of(together, message), static_cast<std::size_t>(per_round));
    }
}

}  // namespace
