// One pass over every real monitor log: the whole road a host takes (split
// the events by protocol, extract feature rows, label and tag every event,
// summarise the tagged lists as one batch), every event of every type given
// to each extractor at once, and a few events checked member by member.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "real_logs/monitor_logs.h"
#include "support.h"

namespace {

using Json = nlohmann::json;
using netfeat_test::call;
using netfeat_test::Call;

constexpr std::array<const char*, 4> kProtocols = {"flow", "http", "dns", "tls"};

// One protocol's events of a log: the original lines, byte for byte, and
// their parsed form for the test's own counting.
struct EventList {
    std::vector<std::string> lines;
    std::vector<Json> events;

    std::string text() const {
        std::string s = "[";
        for (std::size_t i = 0; i < lines.size(); ++i)
            s += (i == 0 ? "" : ",") + lines[i];
        return s + "]";
    }
};

// The events of a log by "event_type", in log order; other types are dropped.
std::array<EventList, 4> split_by_protocol(const std::string& log) {
    std::array<EventList, 4> lists;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        Json event = Json::parse(line);
        const std::string type = event.value("event_type", "");
        for (std::size_t p = 0; p < kProtocols.size(); ++p) {
            if (type == kProtocols[p]) {
                lists[p].lines.push_back(std::move(line));
                lists[p].events.push_back(std::move(event));
                break;
            }
        }
    }
    return lists;
}

// Whole-text comparison that reports where two long texts part, not both texts.
void expect_same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return;
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(diff.first - actual.begin());
    const std::size_t from = at < 60 ? 0 : at - 60;
    ADD_FAILURE() << "texts differ at byte " << at << " (lengths " << actual.size() << " and "
                  << expected.size() << ")\n  actual:   ..." << actual.substr(from, 120)
                  << "\n  expected: ..." << expected.substr(from, 120);
}

// Runs one extractor on a list and returns how many rows it gave.
std::size_t extracted_rows(netfeat_test::Export extractor, const EventList& list,
                           const std::string& expected_err) {
    const std::string text = list.text();
    const Call r = call(extractor, text.c_str(), nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected_err);
    if (!r.out.has_value())
        return static_cast<std::size_t>(-1);
    const Json rows = Json::parse(*r.out);
    EXPECT_TRUE(rows.is_array());
    for (const Json& row : rows)
        EXPECT_TRUE(row.is_object());
    return rows.size();
}

// The detector's verdicts: -1 (an anomaly) for every tenth event, 1 otherwise.
bool is_anomaly(std::size_t index) {
    return index % 10 == 9;
}

std::size_t anomaly_count(std::size_t events) {
    return events / 10;
}

std::string labels_for(std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i)
        s += std::string(i == 0 ? "" : ",") + (is_anomaly(i) ? "-1" : "1");
    return s + "]";
}

// Every event of the log, whatever its type, to each extractor: the flow,
// HTTP and TLS extractors give a row per event, the DNS extractor one per
// event holding a "dns" object; nothing fails, nothing is written to stderr.
void every_event_to_every_extractor(const std::array<EventList, 4>& lists,
                                    const std::vector<std::string>& lines) {
    const std::string all = netfeat_test::as_array(lines);
    std::size_t dns_events = 0;
    for (const std::string& line : lines)
        dns_events += line.find("\"event_type\":\"dns\"") != std::string::npos;
    const struct {
        netfeat_test::Export fn;
        const char* column;
        std::size_t rows;
    } extractors[] = {
        {extract_flow_features_json, "\"age\":", lines.size()},
        {extract_http_features_json, "\"url_len\":", lines.size()},
        {extract_dns_features_json, "\"rrname_len\":", dns_events},
        {extract_tls_features_json, "\"sni_len\":", lines.size()},
    };
    for (const auto& x : extractors) {
        SCOPED_TRACE(x.column);
        const Call r = call(x.fn, all.c_str(), nullptr);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.has_value());
        EXPECT_EQ(netfeat_test::count_of(*r.out, x.column), x.rows);
    }
    EXPECT_EQ(lists[2].lines.size(), dns_events);
}

void walk_the_road(const std::string& path) {
    const std::string log = netfeat_test::read_file(path);
    const std::array<EventList, 4> lists = split_by_protocol(log);
    every_event_to_every_extractor(lists, netfeat_test::read_lines(path));
    const EventList& flow = lists[0];
    const EventList& http = lists[1];
    const EventList& dns = lists[2];
    const EventList& tls = lists[3];

    // 1. Features: one row per event; DNS only for events holding a "dns"
    // object. Every real log here is read without a failure.
    EXPECT_EQ(extracted_rows(extract_flow_features_json, flow,
                             flow.lines.empty() ? "[C++] Empty flow event list\n" : ""),
              flow.events.size());
    EXPECT_EQ(extracted_rows(extract_http_features_json, http, ""), http.events.size());
    const auto dns_events = std::count_if(dns.events.begin(), dns.events.end(), [](const Json& e) {
        return e.contains("dns") && e["dns"].is_object();
    });
    EXPECT_EQ(extracted_rows(extract_dns_features_json, dns, ""),
              static_cast<std::size_t>(dns_events));
    EXPECT_EQ(extracted_rows(extract_tls_features_json, tls, ""), tls.events.size());

    // 2 and 3. Label every event and tag each list; every event comes back
    // unchanged but for its "anomaly" member.
    std::string batch = "{";
    for (std::size_t p = 0; p < lists.size(); ++p) {
        const EventList& list = lists[p];
        const std::string text = list.text();
        const std::string labels = labels_for(list.events.size());
        const Call tagged = call(tag_anomalies_json, text.c_str(), labels.c_str());
        ASSERT_EQ(tagged.status, 0) << kProtocols[p];
        ASSERT_TRUE(tagged.out.has_value());
        EXPECT_EQ(tagged.err, "");

        Json expected = Json::array();
        for (std::size_t i = 0; i < list.events.size(); ++i) {
            Json event = list.events[i];
            event["anomaly"] = is_anomaly(i);
            expected.push_back(std::move(event));
        }
        expect_same_text(*tagged.out, expected.dump());

        batch += std::string(p == 0 ? "" : ",") + "\"" + kProtocols[p] + "\":" + *tagged.out;
    }
    batch += "}";

    // 4. The summary of the tagged batch.
    std::set<std::string> addresses;
    for (const Json& event : flow.events) {
        if (event.contains("src_ip"))
            addresses.insert(event["src_ip"].get<std::string>());
    }
    auto counts = [&](std::size_t p) {
        const std::size_t n = lists[p].events.size();
        const std::string name = kProtocols[p];
        return "\"count_" + name + "_anomalies\":" + std::to_string(anomaly_count(n)) +
               ",\"count_" + name + "_total\":" + std::to_string(n) + ",";
    };
    // Members in byte order of their names: dns, flow, http, tls.
    const std::string expected_row = "[{" + counts(2) + counts(0) + counts(1) + counts(3) +
                                     "\"unique_src_ips\":" + std::to_string(addresses.size()) +
                                     "}]";
    const Call summary = call(extract_meta_features_json, batch.c_str(), nullptr);
    netfeat_test::expect_ok(summary, expected_row);
    EXPECT_EQ(summary.err, "");
}

TEST(RealLogs, WholeRoadOfEveryLog) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "no shared data folder next to the source tree (../shared/data)";
    const std::vector<std::string> files = netfeat_test::monitor_logs(data);
    ASSERT_FALSE(files.empty()) << "no .ndjson log in " << data << "/monitor-logs";
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        walk_the_road(path);
    }
}

// The first event of a kind in a log, member by member.
TEST(RealLogs, KnownEvents) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "no shared data folder next to the source tree (../shared/data)";
    auto log = [&](const char* name) { return netfeat_test::monitor_log(data, name); };
    const std::string http =
        netfeat_test::first_line_containing(log("container-host-2017"), "\"event_type\":\"http\"");
    const std::string tls =
        netfeat_test::first_line_containing(log("ad-network-02"), "\"event_type\":\"tls\"");
    const std::string query =
        netfeat_test::first_line_containing(log("ad-network-02"), "\"event_type\":\"dns\"");
    const std::string answer =
        netfeat_test::first_line_containing(log("internet-host-scans"), "\"answers\":[");
    for (const std::string* line : {&http, &tls, &query, &answer})
        ASSERT_FALSE(line->empty());
    netfeat_test::expect_silent_ok(
        call(extract_http_features_json, ("[" + http + "]").c_str(), nullptr),
        R"([{"bytes_toclient":0,"bytes_toserver":0,"content_type_len":28,"method_len":3,)"
        R"("status":200,"url_len":53,"user_agent_len":31}])");
    netfeat_test::expect_silent_ok(
        call(extract_tls_features_json, ("[" + tls + "]").c_str(), nullptr),
        R"([{"ja3_len":32.0,"ja3s_len":32.0,"sni_len":17.0,"version_len":7.0}])");
    netfeat_test::expect_silent_ok(
        call(extract_dns_features_json, ("[" + query + "," + answer + "]").c_str(), nullptr),
        R"([{"answer_count":0.0,"opcode_len":1.0,"rcode_len":0.0,"rrname_len":27.0,)"
        R"("rrtype_len":1.0},{"answer_count":1.0,"opcode_len":0.0,"rcode_len":7.0,)"
        R"("rrname_len":14.0,"rrtype_len":1.0}])");
}

}  // namespace
