// The reader's columns equal the export's JSON rows for the same events:
// same names in the same order, same types, same values, same rows, at batch
// sizes down to 1, on generated logs and on the real monitor logs; an event
// is rejected exactly when its export refuses it, with the export's own
// error text as the reason.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "generator.h"
#include "reader/reader_support.h"
#include "real_logs/monitor_logs.h"
#include "support.h"

using namespace reader_test;
using Json = nlohmann::json;

namespace {

// Runs the same events through a reader and through the matching export and compares the two
// results. check_log does most of the work: it uses protocol_of to predict which lines get a row,
// reads the text at several batch sizes, then hands batches to expect_same_rows and records to
// expect_same_rejection. One-based line numbers tie the sides together, since each row or record
// leads back to its source text through them. The list test works alike, but there the numbers
// count events. The tables here are indexed by the NETFEAT protocol constants, so their order must
// follow those constants.
constexpr netfeat_test::Export kExports[] = {extract_flow_features_json, extract_http_features_json,
                                             extract_dns_features_json, extract_tls_features_json};
const char* const kNames[] = {"flow", "http", "dns", "tls"};
const char* const kExportNames[] = {"extract_flow_features_json", "extract_http_features_json",
                                    "extract_dns_features_json", "extract_tls_features_json"};

// Blank lines inside the text are kept, so that index i is always line i + 1: "a\n\nb\n" gives
// "a", "" and "b". A final newline adds no empty line, and a last line without one is still taken.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The protocol a line's event goes to (-1: none), as nlohmann-json reads it.
int protocol_of(const std::string& line) {
    Json event;
    try {
        event = Json::parse(line);
    } catch (const std::exception&) {
        return -1;
    }
    if (!event.is_object())
        return -1;
    const auto type = event.find("event_type");
    if (type == event.end() || !type->is_string())
        return -1;
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
        if (*type == kNames[p]) {
            // A dns event without a "dns" object gets no row and no rejection, so it has to count
            // as belonging to no protocol.
            if (p == NETFEAT_DNS && !(event.contains("dns") && event["dns"].is_object()))
                return -1;
            return p;
        }
    return -1;
}

// Compares one batch's rows of protocol p with the export's rows for the
// same events.
void expect_same_rows(const Rows& rows, int p, const std::vector<std::string>& lines,
                      const char* columns) {
    std::vector<std::string> events;
    // Only events that got a row are sent to the export. A rejected one among them would make the
    // export refuse the whole array.
    for (std::uint64_t line : rows.lines)
        events.push_back(lines.at(line - 1));
    // An empty batch part is ordinary: at batch size 1 a flow event leaves the other three
    // protocols without rows.
    if (events.empty())
        return;
    const netfeat_test::Call call =
        netfeat_test::call(kExports[p], netfeat_test::as_array(events).c_str(), columns);
    // A failing ASSERT leaves only this helper; the caller goes on with the next protocol or
    // batch.
    ASSERT_EQ(call.status, 0) << kNames[p];
    const Json expected = Json::parse(*call.out);
    ASSERT_EQ(expected.size(), rows.rows);
    for (std::size_t r = 0; r < rows.rows; ++r) {
        const Json& row = expected[r];
        // nlohmann::json keeps object members sorted by name, so this list is in byte order
        // whatever order the export wrote, and the reader's columns must be in that order too. A
        // row that is no object leaves the list empty.
        std::vector<std::string> names;
        if (row.is_object())
            for (const auto& m : row.items())
                names.push_back(m.key());
        ASSERT_EQ(names, rows.names) << kNames[p] << " row " << r;
        for (std::size_t c = 0; c < names.size(); ++c) {
            const Json& v = row[names[c]];
            switch (rows.types[c]) {
                case NETFEAT_U64:
                    // The sign is checked before the value is read, because get<std::uint64_t>()
                    // would turn -1 into a huge number instead of failing.
                    ASSERT_TRUE(v.is_number_unsigned() ||
                                (v.is_number_integer() && v.get<std::int64_t>() >= 0));
                    ASSERT_EQ(v.get<std::uint64_t>(), rows.u[c][r]) << names[c];
                    break;
                case NETFEAT_I64:
                    ASSERT_TRUE(v.is_number_integer());
                    ASSERT_EQ(v.get<std::int64_t>(), rows.i[c][r]) << names[c];
                    break;
                default:
                    ASSERT_TRUE(v.is_number());
                    // Doubles are compared exactly, without a tolerance, so the export's decimal
                    // text must parse back to the very value the reader holds.
                    ASSERT_EQ(v.get<double>(), rows.d[c][r]) << names[c];
                    // A floating column must also look like one in the JSON: 32.0 passes and 32
                    // fails, but a bare 0 is let through.
                    ASSERT_TRUE(v.is_number_float() || v == 0) << names[c];
                    break;
            }
        }
    }
}

// The export refuses the event alone; the flow and dns exports write the
// reason on their error line, and the http and tls ones word it the same.
void expect_same_rejection(const std::string& event, const std::string& reason) {
    // The event must be one that protocol_of routes, since p indexes the export tables below.
    const int p = protocol_of(event);
    ASSERT_GE(p, 0) << event;
    const netfeat_test::Call call =
        netfeat_test::call(kExports[p], ("[" + event + "]").c_str(), nullptr);
    EXPECT_EQ(call.status, 1) << event;
    // For flow and dns the whole error line must equal the reason plus a newline. For http and tls
    // only this prefix is compared, and the length check below makes sure that some text follows
    // it.
    const std::string prefix = std::string(kExportNames[p]) + "() error: ";
    if (p == NETFEAT_FLOW || p == NETFEAT_DNS)
        EXPECT_EQ(reason + "\n", call.err) << event;
    else
        EXPECT_EQ(reason.rfind(prefix, 0), 0u) << reason;
    EXPECT_GT(reason.size(), prefix.size()) << event;
}

// With an empty path the reader gets the text from memory; otherwise it opens the file itself, and
// text must then hold that file's exact bytes, because expected lines and events are taken from
// it.
void check_log(const std::string& text, const std::string& path_or_empty) {
    const std::vector<std::string> lines = split_lines(text);
    // Filled before any reader runs, so it still includes events that turn out to be rejected;
    // those are taken out at the comparison below.
    std::vector<std::uint64_t> expected_lines[NETFEAT_PROTOCOLS];
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int p = protocol_of(lines[i]);
        if (p >= 0)
            expected_lines[p].push_back(i + 1);
    }
    // A flow column list: every indicator of the log, and one it never has.
    std::string flow_columns;
    // The size 10000 must stay last in this list, or at least present: the flow column list is
    // built only after its plain pass.
    for (const std::size_t batch :
         {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{10000}}) {
        for (const bool listed : {false, true}) {
            // The list is still empty at sizes 1, 3 and 1000, so the listed pass runs once, at
            // 10000. That makes five reader runs for each log.
            if (listed && flow_columns.empty())
                continue;
            SCOPED_TRACE("batch " + std::to_string(batch) +
                         (listed ? " with a flow column list" : ""));
            netfeat_reader* r = netfeat_reader_new();
            ASSERT_EQ(netfeat_reader_set_batch_events(r, batch), 0);
            if (listed) {
                ASSERT_EQ(netfeat_reader_set_columns(r, NETFEAT_FLOW, flow_columns.c_str()), 0)
                    << netfeat_reader_error(r);
            }
            if (path_or_empty.empty()) {
                ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
            } else {
                ASSERT_EQ(netfeat_reader_add_file(r, path_or_empty.c_str(), nullptr), 0);
            }
            // The capture spans only the reader's run and ends before any export is called, so
            // whatever it holds was written while reading. The reader must report through records
            // and leave stderr empty.
            testing::internal::CaptureStderr();
            const ReadRun run = run_reader(r);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_EQ(run.status, 0) << run.error;
            // Every line counts as read, including blank ones and those of no protocol.
            EXPECT_EQ(run.lines_read(), lines.size());
            std::set<std::uint64_t> rejected;
            // Rejection is the only kind of record allowed here, so a line that protocol_of sends
            // nowhere must not leave a record of another kind.
            for (const Rec& rec : run.records()) {
                EXPECT_EQ(rec.kind, NETFEAT_EVENT_REJECTED) << rec.line << ": " << rec.reason;
                rejected.insert(rec.line);
                expect_same_rejection(lines.at(rec.line - 1), rec.reason);
            }
            // Gathers the flow names over all batches, because a batch's columns need not include
            // every indicator of the log.
            std::set<std::string> flow_names;
            for (const Batch& b : run.batches)
                for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
                    expect_same_rows(b.p[p], p, lines,
                                     p == NETFEAT_FLOW && listed ? flow_columns.c_str() : nullptr);
                    if (p == NETFEAT_FLOW)
                        flow_names.insert(b.p[p].names.begin(), b.p[p].names.end());
                }
            for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
                std::vector<std::uint64_t> want;
                for (std::uint64_t line : expected_lines[p])
                    if (!rejected.count(line))
                        want.push_back(line);
                EXPECT_EQ(run.lines(p), want) << kNames[p];
            }
            if (!listed && batch == 10000) {
                Json list = Json::array();
                for (const auto& n : flow_names)
                    list.push_back(n);
                // A name that no event supplies shows that a listed column is handled alike by
                // reader and export even when nothing fills it.
                list.push_back("state_never_seen");
                flow_columns = list.dump();
            }
        }
    }
}

}  // namespace

TEST(ReaderDifferential, GeneratedLogs) {
    for (const std::uint64_t seed : {1, 2, 3}) {
        netfeat_gen::Options options;
        options.seed = seed;
        options.events = 3000;
        // Seed 1 generates no unusual events, so a failure there points at ordinary input; seeds 2
        // and 3 mix in a share of 0.05.
        options.unusual = seed == 1 ? 0.0 : 0.05;
        const std::string text = netfeat_gen::generate_text(options);
        SCOPED_TRACE("seed " + std::to_string(seed));
        check_log(text, "");
    }
}

TEST(ReaderDifferential, RealMonitorLogs) {
    // A missing data folder skips the test, but a folder without logs fails it, so an empty set
    // cannot pass unnoticed.
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "no shared data folder next to the source tree (../shared/data)";
    const std::vector<std::string> logs = netfeat_test::monitor_logs(data);
    ASSERT_FALSE(logs.empty()) << "no .ndjson log in " << data << "/monitor-logs";
    for (const std::string& path : logs) {
        // Binary mode keeps the bytes as they are on disk, which the line splitting and the
        // comparison with the reader's own file access rely on.
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path;
        std::stringstream s;
        s << in.rdbuf();
        SCOPED_TRACE(path);
        check_log(s.str(), path);
    }
}

// Events each extractor refuses, among ones it takes: flow sections at the
// edges of the counter and text rules (names plain and escaped), HTTP and
// TLS values of the wrong type.
TEST(ReaderDifferential, RejectedEventsOfEveryProtocol) {
    // No verdicts are written down: check_log asks the export about each event, whichever way the
    // reader decided. The pair ending in 615 and 616 straddles the limit of 64 unsigned bits, 2^64
    // - 1, and the repeated "age" members try a bad value in both positions.
    const char* const flow_sections[] = {
        R"({"age":0})",
        R"({"age":-0})",
        R"({"age":-1})",
        R"({"age":1.0})",
        R"({"age":1e2})",
        R"({"age":18446744073709551615})",
        R"({"age":18446744073709551616})",
        R"({"age":"5"})",
        R"({"age":null})",
        R"({"age":[1]})",
        R"({"age":1,"age":-1})",
        R"({"age":-1,"age":1})",
        R"({"pkts_toclient":2,"pkts_toserver":-2})",
        R"({"bytes_toserver":1,"bytes_toclient":{"x":1}})",
        R"({"ages":-1,"agf":-1,"pkts_toclien":-1})",
        R"({"state":1})",
        R"({"state":"new","reason":null})",
        R"({"state":"new","reason":"timeout","alerted":false})",
        R"({"\u0061ge":-1})",
        R"({"ag\u0065":1,"st\u0061te":2})",
        R"({"age\"":-1,"x":"\\"})",
        R"([])",
        R"("x")",
    };
    std::string text;
    for (const char* section : flow_sections)
        for (const char* type : {R"("event_type":"flow")", R"("ev\u0065nt_type":"flow")"})
            text += std::string("{") + type + R"(,"flow":)" + section + "}\n";
    for (const char* http : {R"({"status":"200"})", R"({"url":5})", R"({"status":2.5})",
                             R"({"http_method":"GET","status":-1})", R"({"http_user_agent":[]})"})
        text += std::string(R"({"event_type":"http","http":)") + http + "}\n";
    // Http rows carry byte counters from the flow section as well, so a bad counter there is tried
    // beside an empty http section.
    text += R"({"event_type":"http","http":{},"flow":{"bytes_toclient":-1}})"
            "\n";
    for (const char* tls : {R"({"sni":7})", R"({"ja3":{"hash":1}})", R"({"version":"1.3"})",
                            R"({"ja3s":{"hash":"ab"},"sni":"x"})"})
        text += std::string(R"({"event_type":"tls","tls":)") + tls + "}\n";
    text += R"({"event_type":"dns","dns":{"rrname":{"a":1},"answers":[1]}})"
            "\n";
    check_log(text, "");
}

// An event list in memory gives each event the verdict its export gives the
// list: the same rows when the export takes the list, and where it refuses
// it, records whose events it refuses alone, with its own reason.
TEST(ReaderDifferential, EventListsAsTheExportTakesThem) {
    // Line breaks inside the third list show that records and rows are numbered by event, not by
    // text line. The later entries are no arrays or no valid JSON.
    const char* const lists[] = {
        R"([])",
        R"([{"flow":{"age":3,"state":"new"}},{"event_type":"dns","dns":{"rrname":"a.b"}},{}])",
        "[{\"flow\":\n{\"age\":1,\"reason\":\"timeout\"}},\n {\"http\":{\"status\":200},\n"
        "\"tls\":{\"sni\":\"x\"}}]",
        R"([{"event_type":"flow","flow":{"age":-1}},{"flow":{"bytes_toclient":"2"}}])",
        R"([{"http":{"url":5}},{"http":{"status":"x"}},{"tls":{"sni":7}},{"dns":{"rrname":5}}])",
        R"([1,null,"x",[],{"dns":{}}])",
        R"({"a":{"flow":{"age":2}},"b":{"dns":{}}})",
        R"(5)",
        R"(null)",
        R"([{]})",
        R"([{"age":1}] x)",
    };
    for (const char* list : lists) {
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
            SCOPED_TRACE(std::string(kNames[p]) + " " + list);
            const netfeat_test::Call whole = netfeat_test::call(kExports[p], list, nullptr);
            // The events as the export reads them, one text each.
            std::vector<std::string> events;
            // Iterating an object yields its values and a number yields itself, so 5 gives one
            // event. The texts [], null and anything that fails to parse leave the list empty.
            try {
                for (const Json& event : Json::parse(list))
                    events.push_back(event.dump());
            } catch (const std::exception&) {
            }
            for (const std::size_t batch : {std::size_t{1}, std::size_t{10000}}) {
                netfeat_reader* r = netfeat_reader_new();
                ASSERT_EQ(netfeat_reader_set_batch_events(r, batch), 0);
                // The protocol is fixed by the argument, so the events need no "event_type".
                ASSERT_EQ(netfeat_reader_add_events(r, p, list, std::strlen(list), nullptr), 0);
                testing::internal::CaptureStderr();
                const ReadRun run = run_reader(r);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                ASSERT_EQ(run.status, 0) << run.error;
                // Records of the no-section kind are set aside, because an event without its
                // section does not make the export refuse a list.
                std::vector<Rec> refused;
                for (const Rec& rec : run.records())
                    if (rec.kind != NETFEAT_NO_SECTION)
                        refused.push_back(rec);
                const std::string prefix = std::string(kExportNames[p]) + "() error: ";
                if (whole.status == 0) {
                    EXPECT_TRUE(refused.empty()) << refused.front().reason;
                    std::size_t rows = 0;
                    for (const Batch& b : run.batches) {
                        expect_same_rows(b.p[p], p, events, nullptr);
                        rows += b.p[p].rows;
                    }
                    // The row count is compared with the export's answer for the whole list, since
                    // expect_same_rows would not notice an event that lost its row.
                    if (batch == 10000) {
                        EXPECT_EQ(Json::parse(*whole.out).size(), rows);
                    }
                    continue;
                }
                ASSERT_FALSE(refused.empty());
                for (const Rec& rec : refused) {
                    ASSERT_EQ(rec.kind, NETFEAT_EVENT_REJECTED) << rec.reason;
                    if (events.empty()) {  // no list at all: the export's reason for the text
                        EXPECT_EQ(rec.line, 1u);
                        if (p == NETFEAT_FLOW || p == NETFEAT_DNS) {
                            EXPECT_EQ(rec.reason + "\n", whole.err);
                        }
                        continue;
                    }
                    // The record's number is the event's one-based place in the list, so a record
                    // for 2 is checked against the second event wrapped as a list of its own.
                    const netfeat_test::Call alone = netfeat_test::call(
                        kExports[p], ("[" + events.at(rec.line - 1) + "]").c_str(), nullptr);
                    EXPECT_EQ(alone.status, 1) << rec.line;
                    if (p == NETFEAT_FLOW || p == NETFEAT_DNS) {
                        EXPECT_EQ(rec.reason + "\n", alone.err);
                    } else {
                        EXPECT_EQ(rec.reason.rfind(prefix, 0), 0u) << rec.reason;
                    }
                }
            }
        }
    }
}
