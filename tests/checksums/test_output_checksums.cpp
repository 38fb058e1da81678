// Every export's observable result (status, what happened to *out, the
// result bytes, the error-stream text) on the real monitor logs and on
// generated logs, compared with checksums recorded in output_checksums.txt.
// A change to the library's internals must leave every line of that file as
// it is; a deliberate change of behaviour records the file again with
//   NETFEAT_RECORD_CHECKSUMS=1 ./test_output_checksums
// and says why in its commit.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;
using netfeat_test::Export;

const std::string kFixture = NETFEAT_SOURCE_DIR "/tests/checksums/output_checksums.txt";

// Folds the results of many calls into one line: the number of calls, a
// CRC-32 and the byte count of everything they produced.
class Digest {
  public:
    void add(const Call& c) {
        ++calls_;
        const std::string state = std::to_string(c.status) + (c.out_untouched ? "u" : "") +
                                  (c.out_null ? "n" : "") + (c.out ? "o" : "");
        feed(state);
        feed(c.out ? *c.out : std::string());
        feed(c.err);
    }
    std::string line() const {
        char text[64];
        std::snprintf(text, sizeof text, "%zu %08lx %zu", calls_, crc_, bytes_);
        return text;
    }

  private:
    void feed(const std::string& bytes) {
        const std::string framed = std::to_string(bytes.size()) + ":" + bytes;
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(framed.data()),
                     static_cast<uInt>(framed.size()));
        bytes_ += framed.size();
    }

    std::size_t calls_ = 0;
    unsigned long crc_ = crc32(0L, Z_NULL, 0);
    std::size_t bytes_ = 0;
};

struct Extractor {
    const char* name;
    Export fn;
    const char* columns;  // a list mixing the extractor's own names and others
};

const Extractor kExtractors[] = {
    {"flow", extract_flow_features_json,
     R"(["age","state_established","reason_timeout","bytes_toclient","state_new","absent"])"},
    {"http", extract_http_features_json, R"(["status","url_len","bytes_toserver","absent"])"},
    {"dns", extract_dns_features_json, R"(["rrname_len","answer_count","absent","answer_count"])"},
    {"tls", extract_tls_features_json, R"(["sni_len","ja3s_len","absent"])"},
};

const char* const kSummaryColumns =
    R"(["count_flow_total","count_dns_anomalies","unique_src_ips","absent"])";

std::string as_array(const std::vector<std::string>& items) {
    std::string text = "[";
    for (const std::string& item : items)
        text += (text.size() > 1 ? "," : "") + item;
    return text + "]";
}

// Labels of every kind the tagger reads: -1 and 1, a double in (-2, -1], a
// 64-bit integer whose low 32 bits are -1, and false.
std::string labels_for(std::size_t count) {
    static const char* const kLabels[] = {"1", "-1", "1", "-1.5", "0", "4294967295", "false"};
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i)
        labels.push_back(kLabels[i % 7]);
    return as_array(labels);
}

class Results {
  public:
    Digest& operator[](const std::string& name) { return digests_[name]; }
    const std::map<std::string, Digest>& all() const { return digests_; }

  private:
    std::map<std::string, Digest> digests_;
};

// Every extractor on a list (bare, with its column list, with []), tagging
// of the list, and the summary of a batch of the tagged lists.
void run_lists(Results& results, const std::string& origin,
               const std::array<std::vector<std::string>, 4>& lists) {
    std::string batch = "{";
    for (std::size_t p = 0; p < 4; ++p) {
        const Extractor& x = kExtractors[p];
        const std::string events = as_array(lists[p]);
        const std::string key = origin + " " + x.name;
        results[key + " bare"].add(call(x.fn, events.c_str(), nullptr));
        results[key + " columns"].add(call(x.fn, events.c_str(), x.columns));
        results[key + " empty-columns"].add(call(x.fn, events.c_str(), "[]"));
        const std::string labels = labels_for(lists[p].size());
        const Call tagged = call(tag_anomalies_json, events.c_str(), labels.c_str());
        results[key + " tag"].add(tagged);
        batch += std::string(p == 0 ? "" : ",") + "\"" + x.name +
                 "\":" + (tagged.out ? *tagged.out : "null");
    }
    batch += "}";
    results[origin + " summary bare"].add(call(extract_meta_features_json, batch.c_str(), nullptr));
    results[origin + " summary columns"].add(
        call(extract_meta_features_json, batch.c_str(), kSummaryColumns));
}

// Every line alone, as a one-event list, to every extractor and the tagger,
// and as a one-event flow list to the summary: the lines of other types and
// odd shapes exercise the failures and their error-stream lines.
void run_lines(Results& results, const std::string& origin, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string events = "[" + line + "]";
        for (const Extractor& x : kExtractors)
            results[origin + " lines " + x.name].add(call(x.fn, events.c_str(), nullptr));
        results[origin + " lines tag"].add(call(tag_anomalies_json, events.c_str(), "[-1]"));
        const std::string batch = "{\"flow\":" + events + "}";
        results[origin + " lines summary"].add(
            call(extract_meta_features_json, batch.c_str(), nullptr));
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The lines of a log by their "event_type" member, found as text (the
// monitor writes it as "event_type":"<type>").
std::array<std::vector<std::string>, 4> split_by_type(const std::vector<std::string>& lines) {
    static const char* const kTypes[] = {"flow", "http", "dns", "tls"};
    std::array<std::vector<std::string>, 4> lists;
    for (const std::string& line : lines) {
        for (std::size_t p = 0; p < 4; ++p) {
            if (line.find(std::string("\"event_type\":\"") + kTypes[p] + "\"") !=
                std::string::npos) {
                lists[p].push_back(line);
                break;
            }
        }
    }
    return lists;
}

// Odd shapes and types, each list given to every export with column lists
// of every kind: these go to the exact path or fail, with their error lines.
void run_odd_inputs(Results& results) {
    static const char* const kEvents[] = {
        "[]",
        "null",
        "{}",
        "5",
        "[1]",
        "[null]",
        "not json",
        "\xEF\xBB\xBF[{}]",
        R"({"b":{"flow":{"age":1},"src_ip":"a"},"a":{"flow":{"age":2},"src_ip":"b"}})",
        R"([{"flow":{"age":-1}}])",
        R"([{"flow":5}])",
        R"([{"flow":null}])",
        R"([{"flow":{"bytes_toserver":1.5,"state":"a"}}])",
        R"([{"flow":{"state":"a"},"flow":{"state":"b","reason":"c"}}])",
        R"([{"flow":{"state":null}}])",
        R"([{"flow":{"state":"x\u0001\"y"}}])",
        R"([{"http":{"status":2.7e10,"url":"\u00e9"}},{"http":{"status":true}}])",
        R"([{"http":{"status":null}}])",
        R"([{"http":{"status":-4294967297}}])",
        R"([{"http":{"url":5}}])",
        R"([{"http":[]}])",
        R"([{"dns":{"rrname":[1,{"b":1,"a":2}],"rrtype":-1,"opcode":1e300,"answers":[1,2]}}])",
        R"([{"dns":{"rcode":true,"rrname":null,"answers":{}}},{"dns":5},7])",
        R"([{"tls":{"ja3":{"hash":5}}}])",
        R"([{"tls":{"ja3":"x","ja3s":{"hash":"ab"}}}])",
        R"([{"tls":{"sni":null}}])",
        R"([{"src_ip":5,"anomaly":true}])",
        R"([{"src_ip":"a","anomaly":1},{"src_ip":"a","anomaly":true},[]])",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    };
    static const char* const kColumns[] = {
        nullptr,
        "null",
        "[]",
        R"("age")",
        "[1]",
        R"(["age",1])",
        R"({"b":"status","a":"age"})",
        R"(["age","age","zz","sni_len","answer_count","state_a","count_flow_total"])",
        "[",
    };
    static const char* const kLabels[] = {"[-1]", "[1,-1]", "[\"x\"]", "{}", "[null]"};
    for (const char* events : kEvents) {
        for (const char* columns : kColumns) {
            for (const Extractor& x : kExtractors)
                results[std::string("odd ") + x.name].add(call(x.fn, events, columns));
            const std::string batch =
                std::string("{\"flow\":") + events + ",\"dns\":" + events + "}";
            results["odd summary"].add(call(extract_meta_features_json, batch.c_str(), columns));
            results["odd summary whole"].add(call(extract_meta_features_json, events, columns));
        }
        for (const char* labels : kLabels)
            results["odd tag"].add(call(tag_anomalies_json, events, labels));
    }
}

Results compute() {
    Results results;
    run_odd_inputs(results);
    const std::string data = netfeat_test::shared_data_dir();
    if (!data.empty()) {
        std::vector<std::string> logs;
        for (const auto& entry : std::filesystem::directory_iterator(data + "/monitor-logs")) {
            if (entry.path().extension() == ".ndjson")
                logs.push_back(entry.path().string());
        }
        std::sort(logs.begin(), logs.end());
        for (const std::string& path : logs) {
            const std::string origin = std::filesystem::path(path).stem().string();
            const std::vector<std::string> lines = lines_of(netfeat_test::read_file(path));
            run_lists(results, origin, split_by_type(lines));
            run_lines(results, origin, lines);
        }
    }
    // Generated logs: ordinary and unusual values, lists long enough to be
    // read in several pieces.
    for (const std::uint64_t seed : {1, 2, 3}) {
        netfeat_gen::Options options;
        options.seed = seed;
        options.events = 2400;
        options.unusual = seed == 1 ? 0.0 : 0.25;
        const std::vector<std::string> lines = lines_of(netfeat_gen::generate_text(options));
        const std::string origin = "generated-" + std::to_string(seed);
        run_lists(results, origin, split_by_type(lines));
        if (seed == 3)
            run_lines(results, origin, lines);
    }
    return results;
}

TEST(OutputChecksums, EveryExportGivesTheRecordedResults) {
    if (netfeat_test::shared_data_dir().empty())
        GTEST_SKIP() << "no shared data folder next to the source tree (../shared/data)";
    const Results results = compute();
    if (std::getenv("NETFEAT_RECORD_CHECKSUMS") != nullptr) {
        std::ofstream out(kFixture, std::ios::binary);
        out << "# case: calls crc32 bytes (see test_output_checksums.cpp)\n";
        for (const auto& [name, digest] : results.all())
            out << name << ": " << digest.line() << "\n";
        GTEST_SKIP() << "recorded " << kFixture;
    }
    std::map<std::string, std::string> recorded;
    std::ifstream in(kFixture, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << kFixture;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (line.empty() || line[0] == '#' || colon == std::string::npos)
            continue;
        recorded[line.substr(0, colon)] = line.substr(colon + 2);
    }
    for (const auto& [name, digest] : results.all()) {
        const auto it = recorded.find(name);
        if (it == recorded.end()) {
            ADD_FAILURE() << name << ": not recorded";
            continue;
        }
        EXPECT_EQ(digest.line(), it->second) << name;
        recorded.erase(it);
    }
    for (const auto& [name, line] : recorded)
        ADD_FAILURE() << name << ": recorded but not computed";
}

}  // namespace
