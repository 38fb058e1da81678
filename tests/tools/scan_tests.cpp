// The tool's routing scan (quick_scan) against the full line check: on
// every line it accepts, it reads the routing members exactly as the full
// check does, and the line is one unit, so that joined into an array with
// other lines it makes exactly one element (or the array fails to parse).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "scan.h"
#include "support.h"

namespace {

using nfcli::LineFacts;
using nfcli::ScanLevel;

std::vector<ScanLevel> supported_levels() {
    std::vector<ScanLevel> levels;
    for (ScanLevel l : {ScanLevel::sse2, ScanLevel::avx2, ScanLevel::avx512})
        if (nfcli::scan_level_supported(l))
            levels.push_back(l);
    return levels;
}

std::string facts_text(const LineFacts& f) {
    std::ostringstream s;
    s << "proto=" << static_cast<int>(f.proto) << " event_type=" << f.has_event_type
      << " dns_object=" << f.dns_object << " src_ip=" << f.has_src_ip << ":" << f.src_ip
      << " state=" << f.state << " reason=" << f.reason;
    return s.str();
}

// Lines that tell the scanners apart: escapes, duplicates, nesting, lines
// that are no unit, and the places where 64-byte blocks meet.
std::vector<std::string> tricky_lines() {
    std::vector<std::string> lines = {
        R"({"event_type":"flow","src_ip":"10.0.0.1","flow":{"state":"new","reason":"timeout"}})",
        R"({"event_type":"flow"},{"event_type":"flow"})",
        R"({"event_type":"flow","x":"},{"})",
        R"({"a":"}")",
        R"({"a":"\"}","event_type":"flow"})",
        R"({"event\u005ftype":"flow"})",
        R"({"event_type":"fl\u006fw"})",
        R"({"src_ip":"10.0.0.\u0031","event_type":"http"})",
        R"({"event_type":"http","event_type":"flow"})",
        R"({"event_type":"flow","event_type":1})",
        R"({"event_type":"flow","x":{"event_type":"http"}})",
        R"({"x":"\\","event_type":"dns","dns":{"a":1}})",
        R"({"x":"\\\"","event_type":"dns","dns":{"a":1},"dns":3})",
        R"({"flow":{"state":"new"},"flow":{"reason":"timeout"},"event_type":"flow"})",
        R"({"flow":{"x":{"state":"deep"}},"state":"top","event_type":"flow"})",
        R"({"flow":{"state":"new","state":{"a":1}},"event_type":"flow"})",
        R"({"flow":"text","event_type":"flow"})",
        R"({"dns":[1,{"a":2}],"event_type":"dns"})",
        R"( {"event_type":"flow"})",
        R"({ "event_type" : "flow" , "flow" : { "state" : "new" } })",
        "{\"event_type\":\"flow\",\t\"flow\":{}}",
        R"({"event_type":"flow"})"
        R"(})",
        R"({"event_type":"flow"]})",
        R"({"event_type":"flow",})",
        R"({"event_type":tru})",
        R"({"":1,"event_type":"tls"})",
        R"({"longer_name_than_any":"flow","event_type":"tls"})",
        R"({"event_type":"tls","e":"event_type","event_type2":"http"})",
        R"([{"event_type":"flow"}])",
        R"({"x":"\uD800","event_type":"flow"})",
        "{\"event_type\":\"flow\",\"x\":\"\xff\"}",
    };
    // A backslash, a quote and an escaped quote on each side of a block
    // boundary (byte 64 of the line).
    for (int pad = 40; pad < 70; ++pad) {
        const std::string filler(static_cast<std::size_t>(pad), 'a');
        lines.push_back("{\"x\":\"" + filler + "\\\\\",\"event_type\":\"flow\"}");
        lines.push_back("{\"x\":\"" + filler + "\\\"\",\"event_type\":\"flow\"}");
        lines.push_back("{\"x\":\"" + filler + "\",\"event_type\":\"dns\",\"dns\":{}}");
        lines.push_back("{\"" + filler + "\":{\"event_type\":\"http\"},\"event_type\":\"tls\"}");
    }
    // Nesting at and past the deepest a line may have.
    for (int extra : {-1, 0, 1}) {
        const int arrays = nfcli::kMaxLineDepth - 1 + extra;
        lines.push_back("{\"event_type\":\"flow\",\"x\":" + std::string(arrays, '[') +
                        std::string(arrays, ']') + "}");
    }
    return lines;
}

// Every line of the real logs and the tool's fixtures, and a generated log
// with unusual values.
std::vector<std::string> corpus_lines() {
    std::vector<std::string> files;
    const std::string shared = netfeat_test::shared_data_dir();
    if (!shared.empty()) {
        const std::string dir = shared + "/monitor-logs";
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0)
                    files.push_back(dir + "/" + name);
            }
            ::closedir(d);
        }
    }
    for (const char* fixture : {"mixed.ndjson", "day1.ndjson", "day2.ndjson"})
        files.push_back(std::string(NETFEAT_SOURCE_DIR "/tests/tools/fixtures/") + fixture);
    std::string text;
    for (const std::string& f : files)
        text += netfeat_test::read_file(f) + "\n";
    netfeat_gen::Options options;
    options.seed = 11;
    options.events = 400;
    options.unusual = 0.25;
    text += netfeat_gen::generate_text(options);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view trimmed = line;
        if (!nfcli::trim_line(trimmed))
            lines.emplace_back(trimmed);
    }
    return lines;
}

// Damaged copies of a line: cut short, and with a quote, a backslash or a
// closing brace put in, at a few places.
std::vector<std::string> damaged(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t at : {line.size() / 7, line.size() / 3, line.size() / 2, line.size() - 1}) {
        out.push_back(line.substr(0, at));
        for (const char* insert : {"\"", "\\", "}", "},{"})
            out.push_back(line.substr(0, at) + insert + line.substr(at));
    }
    return out;
}

// Checks one line on every level; returns whether the scan took it.
bool check(const std::string& line, bool want_flow, const nlohmann::json* valid_neighbour) {
    SCOPED_TRACE(line.substr(0, 300));
    LineFacts full;
    std::string error;
    nfcli::LineScanner scanner(want_flow);
    const bool valid = scanner.scan(line, full, error);

    LineFacts quick;
    const bool taken = nfcli::quick_scan(line, quick, want_flow);
    for (ScanLevel level : supported_levels()) {
        LineFacts at;
        EXPECT_EQ(nfcli::quick_scan_at(level, line, at, want_flow), taken)
            << "level " << static_cast<int>(level);
        if (taken) {
            EXPECT_EQ(facts_text(at), facts_text(quick)) << "level " << static_cast<int>(level);
        }
    }
    if (!taken)
        return false;
    if (valid) {
        EXPECT_EQ(facts_text(quick), facts_text(full));
    }
    // One unit: between two valid events it makes exactly one element, and
    // the array parses exactly when the line does.
    const std::string neighbour = valid_neighbour->dump();
    const std::string joined = "[" + neighbour + "," + line + "," + neighbour + "]";
    const nlohmann::json array = nlohmann::json::parse(joined, nullptr, false);
    EXPECT_EQ(!array.is_discarded(), valid);
    if (!array.is_discarded()) {
        EXPECT_EQ(array.size(), 3u);
        if (array.size() == 3) {
            EXPECT_EQ(array[1], nlohmann::json::parse(line));
        }
    }
    return true;
}

TEST(QuickScan, ReadsWhatTheFullCheckReadsOnEveryLineItTakes) {
    const nlohmann::json neighbour = {{"event_type", "flow"}, {"flow", {{"state", "new"}}}};
    std::size_t taken = 0, lines = 0;
    for (const std::string& line : tricky_lines()) {
        for (bool want_flow : {false, true})
            taken += check(line, want_flow, &neighbour) ? 1 : 0;
        ++lines;
    }
    const std::vector<std::string> corpus = corpus_lines();
    ASSERT_GT(corpus.size(), 400u);
    std::size_t corpus_taken = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const bool want_flow = i % 2 == 0;
        corpus_taken += check(corpus[i], want_flow, &neighbour) ? 1 : 0;
        if (i % 5 == 0)
            for (const std::string& d : damaged(corpus[i]))
                check(d, want_flow, &neighbour);
    }
    // The scan is worth having only if it takes the monitor's lines, those
    // with escaped slashes included.
    EXPECT_GT(corpus_taken, corpus.size() * 9 / 10);
    EXPECT_GT(taken, lines / 2);
}

TEST(QuickScan, LeavesTheDoubtfulCasesToTheFullCheck) {
    struct Case {
        const char* line;
        bool taken;
        nfcli::Proto proto;
    };
    const Case cases[] = {
        {R"({"event_type":"flow"},{"event_type":"flow"})", false, nfcli::Proto::other},
        {R"({"event_type":"flow","x":"})", false, nfcli::Proto::other},
        {R"({"event\u005ftype":"flow"})", false, nfcli::Proto::other},
        {R"({"event_type":"fl\u006fw"})", false, nfcli::Proto::other},
        {"{\"event_type\":\"flow\",\t\"x\":1}", false, nfcli::Proto::other},
        {R"({"a":"\"}","event_type":"flow"})", true, nfcli::Proto::flow},
        {R"({"event_type":"http","event_type":"flow"})", true, nfcli::Proto::flow},
        {R"({"event_type":"flow","x":{"event_type":"http"}})", true, nfcli::Proto::flow},
        {R"({"event_type":tru})", true, nfcli::Proto::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LineFacts f;
        EXPECT_EQ(nfcli::quick_scan(c.line, f, false), c.taken);
        if (c.taken) {
            EXPECT_EQ(f.proto, c.proto);
        }
    }
}

}  // namespace
