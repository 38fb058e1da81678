// The netfeat tool, run as a user runs it: exit statuses, outputs, and
// what it says on the error stream.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support.h"

namespace {

// Runs the netfeat program through the shell and checks its exit status, standard output, error
// text and written files. Bare names such as mixed.ndjson resolve to fixtures, because each
// command starts in the fixtures folder, while inputs and outputs made by a test live in its own
// scratch folder and are passed as full paths. A test usually feeds one run's file to the next,
// such as a saved column list to extract or a tagged log to summary, so the order of the runs
// matters. The expected statuses follow one pattern: 0 for a complete run, 2 when input was
// skipped or cut short, 1 when the command refused or stopped.
const std::string kFixtures = NETFEAT_SOURCE_DIR "/tests/tools/fixtures";

using netfeat_cli_test::Outcome;
using netfeat_cli_test::shell_quoted;
using netfeat_cli_test::write_file;

// True when stat succeeds, whatever kind of file is there; any failure of stat counts as absent.
// The tests use it to show that a refused run left no output file behind.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Adds only the netfeat() call to ScratchTest. The scratch folder is made in SetUp, so tmp() gives
// a usable path from the test body on, not in the constructor.
class Cli : public netfeat_cli_test::ScratchTest {
  protected:
    Cli() : ScratchTest("netfeat-cli-test") {}

    // Runs `netfeat ARGS` in the fixtures folder (so that messages name the
    // fixtures as given), with `input` as its standard input.
    Outcome netfeat(const std::string& args, const std::string& input = "/dev/null") {
        // Only the folder, the program and the input are quoted. `args` reaches the shell as it
        // stands, so a pattern in it is expanded and a test quotes its own paths where needed. The
        // output redirections that run_shell appends bind to netfeat, the last command, and each
        // run overwrites the files "stdout" and "stderr" in the scratch folder; the returned
        // Outcome keeps its own copies. With /dev/null as the default input, a command that reads
        // standard input meets its end at once.
        return run_shell("cd " + shell_quoted(kFixtures) + " && " + shell_quoted(NETFEAT_CLI) +
                         " " + args + " <" + shell_quoted(input));
    }
};

// The two flow rows expected of mixed.ndjson. A state or reason becomes an indicator column, 1 in
// the rows that have it: the first row is "timeout" and "new", the second "shutdown" and "closed".
// 18446744073709551615 is the largest 64-bit unsigned value, so a detour through a double would
// change its digits.
const char* const kFlowCsv =
    "age,bytes_toclient,bytes_toserver,pkts_toclient,pkts_toserver,reason_shutdown,reason_timeout,"
    "state_closed,state_new\n"
    "3,10,20,1,2,0,1,0,1\n"
    "60,900,18446744073709551615,4,5,1,0,1,0\n";

// mixed.ndjson: every protocol, a truncated line (4) and a line of invalid
// UTF-8 (11) in the middle, a flow event the library rejects (6), a "dns"
// event without a "dns" object (7), a fileinfo event and a blank line.
TEST_F(Cli, ExtractWritesTheLibrarysRowsAndReportsEverySkippedLine) {
    // `csv` is the whole expected output, header included, so an extra, missing or reordered
    // column fails as surely as a wrong value.
    struct Case {
        const char* protocol;
        const char* csv;
    };
    const Case cases[] = {
        {"flow", kFlowCsv},
        {"http",
         "bytes_toclient,bytes_toserver,content_type_len,method_len,status,url_len,user_agent_len\n"
         "5000,300,9,3,200,11,8\n"
         "0,0,0,4,0,6,6\n"},
        {"dns", "answer_count,opcode_len,rcode_len,rrname_len,rrtype_len\n2.0,5.0,7.0,11.0,1.0\n"},
        {"tls", "ja3_len,ja3s_len,sni_len,version_len\n32.0,32.0,11.0,7.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        const Outcome r = netfeat(std::string("extract -p ") + c.protocol + " mixed.ndjson");
        // The status is 2 for all four protocols: the two bad lines count against the run
        // whichever protocol was asked for.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.csv);
        EXPECT_NE(
            r.err.find("mixed.ndjson:4: bad line skipped: syntax error while parsing object - "
                       "unexpected end of input"),
            std::string::npos)
            << r.err;
        EXPECT_NE(
            r.err.find("mixed.ndjson:11: bad line skipped: syntax error while parsing value - "
                       "invalid string: ill-formed UTF-8 byte"),
            std::string::npos)
            << r.err;
    }
    // The library's own error line, whole, with the place of the event.
    const Outcome flow = netfeat("extract -p flow mixed.ndjson");
    // This event is valid JSON, so it is reported as an "event skipped" with the library's
    // message, not as a "bad line". The newline at the end of the expected text shows that nothing
    // follows the message.
    EXPECT_NE(flow.err.find("mixed.ndjson:6: event skipped: extract_flow_features_json() error: "
                            "Expected a non-negative uint64 integer: bytes_toclient\n"),
              std::string::npos)
        << flow.err;
    EXPECT_NE(flow.err.find("3 lines skipped: 2 bad lines, 1 event rejected by the library"),
              std::string::npos);
    const Outcome dns = netfeat("extract -p dns mixed.ndjson");
    EXPECT_NE(dns.err.find("mixed.ndjson:7: dns event without a \"dns\" object"), std::string::npos)
        << dns.err;
}

// tricky.ndjson: lines that only a full parse shows to be bad (3), that
// hold two events (2) or leave a string open for the next line (4, 5), that
// spell "event_type" with an escape (6) or give it twice (7), and a bad
// line (9) with a state no good line has. Whatever the batch size, the good
// rows keep their order and columns, and the bad lines are reported in
// input order.
TEST_F(Cli, LinesThatLookLikeEventsButAreNotAreFoundWhereverTheyAre) {
    const std::string csv =
        "age,bytes_toclient,bytes_toserver,pkts_toclient,pkts_toserver,reason_shutdown,"
        "reason_timeout,state_closed,state_new\n"
        "0,0,60,0,1,0,1,0,1\n"
        "5,0,0,0,0,0,0,0,1\n"
        "6,0,0,0,0,0,1,0,0\n"
        "7,0,0,2,0,1,0,1,0\n";
    // The output must not depend on where batches end: size 1 puts a boundary after every event, 2
    // puts some between the good rows, and 10000 is far more than this input holds.
    for (const char* batch : {"1", "2", "10000"}) {
        SCOPED_TRACE(batch);
        const Outcome r =
            netfeat(std::string("extract -p flow --batch-size ") + batch + " tricky.ndjson");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, csv);
        // Each search starts where the previous message was found, so the messages must appear in
        // input order, not merely be present.
        std::size_t at = 0;
        for (const char* line :
             {"tricky.ndjson:2: bad line skipped: syntax error",
              "tricky.ndjson:3: bad line skipped: syntax error while parsing "
              "value - invalid literal",
              "tricky.ndjson:4: bad line skipped", "tricky.ndjson:5: bad line",
              "tricky.ndjson:9: bad line skipped", "5 lines skipped: 5 bad lines"}) {
            const std::size_t found = r.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in order in\n" << r.err;
            // After a miss the position stays where it was, so the remaining messages are still
            // looked for and one missing message does not make the others fail too.
            at = found == std::string::npos ? at : found;
        }
    }
    // The run takes the same four flows, and tagging every event (which
    // checks every line once, then only routes) labels the same four.
    const Outcome run = netfeat("run tricky.ndjson");
    EXPECT_EQ(run.status, 2);
    // The spaces are part of the check: they are the padding of the table's columns, so a change
    // of column width needs a change here.
    EXPECT_NE(run.out.find("flow           4"), std::string::npos) << run.out;
    // Exactly one label for each of the four good events; tag refuses any other number. The second
    // label, -1, has to land on the flow of age 5.
    write_file(tmp("labels.txt"), "1\n-1\n1\n1\n");
    const Outcome tag =
        netfeat("tag --labels " + shell_quoted(tmp("labels.txt")) + " tricky.ndjson");
    EXPECT_EQ(tag.status, 2);
    EXPECT_NE(tag.err.find("5 lines skipped: 5 bad lines"), std::string::npos) << tag.err;
    std::istringstream lines(tag.out);
    // Each tagged line is cut down to its start and its age. A line that begins
    // {"anomaly":true,"event_type": and holds "age":5, becomes {"anomaly":true "age":5, here. The
    // 8 characters taken from "age": on fit a one-digit age and its comma. If a line had no age,
    // substr would throw std::out_of_range and the test would fail.
    std::vector<std::string> ages;
    for (std::string line; std::getline(lines, line);)
        ages.push_back(line.substr(0, line.find(",\"event_type\"")) + " " +
                       line.substr(line.find("\"age\":"), 8));
    EXPECT_EQ(ages, (std::vector<std::string>{
                        "{\"anomaly\":false \"age\":0,", "{\"anomaly\":true \"age\":5,",
                        "{\"anomaly\":false \"age\":6,", "{\"anomaly\":false \"age\":7,"}));
}

// --timings tells how the CPU time divides between the library and the tool.
TEST_F(Cli, TimingsSplitTheTimeBetweenTheLibraryAndTheTool) {
    const Outcome r = netfeat("extract -p flow --timings day1.ndjson");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("netfeat extract: timings: "), std::string::npos) << r.err;
    // The seconds differ from run to run, so only the words around them are compared. The number
    // of library calls is fixed for this fixture and is compared exactly.
    EXPECT_NE(r.err.find(" s in libnetfeat (2 calls), "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s in the tool (reading, checking, splitting, writing); "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" bytes of events handed to libnetfeat\n"), std::string::npos) << r.err;
}

// The same two rows as in kFlowCsv, but one object per line and no header. Both objects carry
// every indicator, with 0 where it does not apply, and the status is still 2 because the output
// format does not change what was skipped.
TEST_F(Cli, JsonLinesAreTheRowsAsTheLibraryWroteThem) {
    const Outcome r = netfeat("extract -p flow --format jsonl mixed.ndjson");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "{\"age\":3,\"bytes_toclient\":10,\"bytes_toserver\":20,\"pkts_toclient\":1,"
              "\"pkts_toserver\":2,\"reason_shutdown\":0,\"reason_timeout\":1,\"state_closed\":0,"
              "\"state_new\":1}\n"
              "{\"age\":60,\"bytes_toclient\":900,\"bytes_toserver\":18446744073709551615,"
              "\"pkts_toclient\":4,\"pkts_toserver\":5,\"reason_shutdown\":1,\"reason_timeout\":0,"
              "\"state_closed\":1,\"state_new\":0}\n");
}

TEST_F(Cli, ReadsGzipStandardInputAndAnyBatchSizeAlike) {
    // The compressed copy is made from the fixture during the test, so it cannot fall out of step
    // with the plain file.
    ASSERT_EQ(std::system(("gzip -c " + shell_quoted(kFixtures + "/mixed.ndjson") + " > " +
                           shell_quoted(tmp("mixed.ndjson.gz")))
                              .c_str()),
              0);
    const std::string plain = kFixtures + "/mixed.ndjson";
    // Each pair is the arguments and the file given as standard input. The log comes in by name,
    // through "-", and with no file named at all; compressed data is also sent through standard
    // input, where no ".gz" name gives it away. The last two runs cover both spellings of an
    // option's value, "--batch-size 1" and "--batch-size=2".
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"extract -p flow " + shell_quoted(tmp("mixed.ndjson.gz")), "/dev/null"},
        {"extract -p flow -", plain},
        {"extract -p flow", plain},
        {"extract -p flow", tmp("mixed.ndjson.gz")},
        {"extract -p flow --batch-size 1 mixed.ndjson", "/dev/null"},
        {"extract -p flow --batch-size=2 mixed.ndjson", "/dev/null"},
    };
    for (const auto& [args, input] : runs) {
        SCOPED_TRACE(args + " < " + input);
        const Outcome r = netfeat(args, input);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kFlowCsv);
    }
    // Standard input has no file name, so messages call it <stdin>; the line number still counts
    // from its start.
    const Outcome piped = netfeat("extract -p flow", plain);
    EXPECT_NE(piped.err.find("<stdin>:4: bad line skipped"), std::string::npos) << piped.err;
}

TEST_F(Cli, ATruncatedGzipFileIsReportedNotTakenForItsEnd) {
    std::string gz;
    // The ages differ from line to line. With 2000 identical lines gzip would shrink the log to
    // far less than the 3000 bytes kept below, and nothing would be cut off.
    for (int i = 0; i < 2000; ++i)
        gz += "{\"event_type\":\"flow\",\"flow\":{\"age\":" + std::to_string(i) + "}}\n";
    write_file(tmp("log"), gz);
    // The test holds only while the compressed log is longer than 3000 bytes. The shell reports
    // the status of head, the last command of the pipe, so gzip being stopped by the closed pipe
    // does not fail the assertion.
    ASSERT_EQ(std::system(("gzip -c " + shell_quoted(tmp("log")) + " | head -c 3000 > " +
                           shell_quoted(tmp("cut.gz")))
                              .c_str()),
              0);
    const Outcome r = netfeat("extract -p flow " + shell_quoted(tmp("cut.gz")));
    // Status 2, as for skipped lines: the run is incomplete but not refused.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("compressed data ends early"), std::string::npos) << r.err;
}

TEST_F(Cli, SavedColumnsKeepTheTableStableAcrossLogs) {
    const Outcome columns =
        netfeat("columns -p flow -o " + shell_quoted(tmp("columns.json")) + " day1.ndjson");
    // An assertion, not an expectation, because the steps below read the saved list.
    ASSERT_EQ(columns.status, 0) << columns.err;
    EXPECT_EQ(netfeat_test::read_file(tmp("columns.json")),
              "[\"age\",\"bytes_toclient\",\"bytes_toserver\",\"pkts_toclient\",\"pkts_toserver\","
              "\"reason_shutdown\",\"reason_timeout\",\"state_closed\",\"state_established\","
              "\"state_new\"]\n");

    // Without --columns, extract derives the same list.
    const Outcome same = netfeat("extract -p flow day1.ndjson");
    const Outcome listed =
        netfeat("extract -p flow --columns " + shell_quoted(tmp("columns.json")) + " day1.ndjson");
    // Saving the list and reading it back must change nothing: neither the columns, nor their
    // order, nor the values.
    EXPECT_EQ(same.out, listed.out);

    // day2 has a state and a reason that day1 lacked: their indicators are
    // dropped, the columns stay, and the rows concerned are counted.
    const Outcome next =
        netfeat("extract -p flow --columns " + shell_quoted(tmp("columns.json")) + " day2.ndjson");
    // Dropping an indicator is reported but skips no event, so the run counts as complete.
    EXPECT_EQ(next.status, 0);
    // The second row has 0 in all its indicators: its reason and state are the two that the list
    // lacks. That is one row with two lost indicators, and the message below counts rows, hence "1
    // flow row".
    EXPECT_EQ(next.out,
              "age,bytes_toclient,bytes_toserver,pkts_toclient,pkts_toserver,reason_shutdown,"
              "reason_timeout,state_closed,state_established,state_new\n"
              "5,0,240,0,4,0,1,1,0,0\n"
              "0,0,40,0,1,0,0,0,0,0\n");
    EXPECT_NE(next.err.find("1 flow row had a state or reason the column list lacks "
                            "(reason_forced, state_bypassed)"),
              std::string::npos)
        << next.err;

    // The CSV columns follow the list's order; a name no row has is 0.
    write_file(tmp("picked.json"), "[\"state_new\",\"age\",\"no_such_column\",\"age\"]");
    const Outcome picked =
        netfeat("extract -p flow --columns " + shell_quoted(tmp("picked.json")) + " day1.ndjson");
    // "age" stands twice in the list but gives one column, at its first place. The unknown name
    // keeps its column, filled with 0.
    EXPECT_EQ(picked.out, "state_new,age,no_such_column\n1,0,0\n0,2,0\n0,1,0\n");
}

// A refusal must come before the output file is opened, since the file must not exist afterwards,
// not even empty.
TEST_F(Cli, BadColumnFilesAreRefusedBeforeAnythingIsWritten) {
    // File contents and the message they must cause. Elements are counted from 1, so the 3 in
    // ["age",3] is element 2.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"[]", "the list names no column"},
        {"{\"age\":1}", "expected a JSON array of column names"},
        {"[\"age\",3]", "element 2 is not a text"},
        {"[\"age\"", "bad column file"},
    };
    for (const auto& [text, message] : files) {
        SCOPED_TRACE(text);
        write_file(tmp("columns.json"), text);
        const Outcome r = netfeat("extract -p http --columns " + shell_quoted(tmp("columns.json")) +
                                  " -o " + shell_quoted(tmp("out.csv")) + " mixed.ndjson");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(tmp("out.csv")));
    }
}

TEST_F(Cli, TagWritesTheLabelsOntoTheEvents) {
    // One label per event of any type: 9 valid events in mixed.ndjson.
    write_file(tmp("labels.txt"), "1\n-1\n1\n1\n1\n1\n1\n-1.0\n1\n1\n");
    const Outcome all =
        netfeat("tag --labels " + shell_quoted(tmp("labels.txt")) + " mixed.ndjson");
    EXPECT_EQ(all.status, 1);
    // The file holds ten labels for nine events. The complaint is about the number of labels and
    // not about "-1.0", so that spelling is accepted as a label.
    EXPECT_NE(all.err.find("has 10 labels but the input has 9 events: nothing written"),
              std::string::npos)
        << all.err;
    // Nine of the ten labels could have been paired with events, yet nothing was printed: the
    // counts are compared before the first event is written.
    EXPECT_EQ(all.out, "");

    // -p flow: one label per row of 'extract -p flow' (the rejected event takes none).
    write_file(tmp("labels.json"), "[1, -1]");
    // The labels are a JSON array this time, where the file above had one label per line; both
    // forms are read.
    const Outcome flow = netfeat("tag -p flow --labels " + shell_quoted(tmp("labels.json")) +
                                 " -o " + shell_quoted(tmp("tagged.ndjson")) + " mixed.ndjson");
    EXPECT_EQ(flow.status, 2) << flow.err;
    // The bad lines of every type count, those only the first pass checks
    // (the http line 11) too.
    EXPECT_NE(flow.err.find("3 lines skipped: 2 bad lines, 1 event rejected by the library"),
              std::string::npos)
        << flow.err;
    // These are whole events, not feature rows: "state" and "reason" stay texts and the addresses
    // and timestamps are kept. The members are in order of their names, which puts "anomaly"
    // first. Label 1 gives false and -1 gives true.
    EXPECT_EQ(netfeat_test::read_file(tmp("tagged.ndjson")),
              "{\"anomaly\":false,\"dest_ip\":\"10.0.0.9\",\"event_type\":\"flow\",\"flow\":{"
              "\"age\":3,\"bytes_toclient\":10,\"bytes_toserver\":20,\"pkts_toclient\":1,"
              "\"pkts_toserver\":2,\"reason\":\"timeout\",\"state\":\"new\"},\"src_ip\":"
              "\"10.0.0.1\",\"timestamp\":\"2024-04-17T10:00:00.000001+0000\"}\n"
              "{\"anomaly\":true,\"event_type\":\"flow\",\"flow\":{\"age\":60,\"bytes_toclient\":"
              "900,\"bytes_toserver\":18446744073709551615,\"pkts_toclient\":4,\"pkts_toserver\":5,"
              "\"reason\":\"shutdown\",\"state\":\"closed\"},\"src_ip\":\"10.0.0.2\","
              "\"timestamp\":\"2024-04-17T10:00:00.000009+0000\"}\n");

    // Labels from standard input; a tagged log summarises.
    write_file(tmp("day1.labels"), "-1\n1\n1\n-1\n");
    // Standard input is taken by the labels here, so the log itself has to be a named file.
    const Outcome piped =
        netfeat("tag --labels - -o " + shell_quoted(tmp("day1.tagged")) + " day1.ndjson",
                tmp("day1.labels"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Outcome summary = netfeat("summary --format json " + shell_quoted(tmp("day1.tagged")));
    EXPECT_EQ(summary.status, 0);
    // The labels -1, 1, 1, -1 mark two of the four events. Both are flows, so flow shows 2 of 3
    // and the single dns event shows 0 of 1.
    EXPECT_EQ(summary.out,
              "{\"count_dns_anomalies\":0,\"count_dns_total\":1,\"count_flow_anomalies\":2,"
              "\"count_flow_total\":3,\"count_http_anomalies\":0,\"count_http_total\":0,"
              "\"count_tls_anomalies\":0,\"count_tls_total\":0,\"unique_src_ips\":3}\n");
    const Outcome table = netfeat("summary " + shell_quoted(tmp("day1.tagged")));
    // The same counts as a table: 2 of 3 flows is 66.67%.
    EXPECT_NE(table.out.find("flow           3          2  66.67%"), std::string::npos)
        << table.out;
}

// An event type is its whole text: "flow\u0000x" is no flow, in the summary
// as in run.
TEST_F(Cli, ATypeWithANulByteIsNotTheProtocolItStartsWith) {
    write_file(tmp("nul.ndjson"),
               "{\"event_type\":\"flow\",\"src_ip\":\"1.1.1.1\",\"flow\":{},\"anomaly\":true}\n"
               "{\"event_type\":\"flow\\u0000x\",\"src_ip\":\"2.2.2.2\",\"flow\":{},"
               "\"anomaly\":true}\n"
               "{\"event_type\":\"flow\\u0000\",\"src_ip\":\"3.3.3.3\",\"flow\":{}}\n");
    const Outcome summary = netfeat("summary --format json " + shell_quoted(tmp("nul.ndjson")));
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\"count_flow_anomalies\":1,\"count_flow_total\":1,"),
              std::string::npos)
        << summary.out;
    // The sources of the other two events do not count either; otherwise this would be 3.
    EXPECT_NE(summary.out.find("\"unique_src_ips\":1}"), std::string::npos) << summary.out;
    const Outcome run = netfeat("run " + shell_quoted(tmp("nul.ndjson")));
    EXPECT_NE(run.out.find("(2 events of other types not scored)"), std::string::npos) << run.out;
}

TEST_F(Cli, MismatchedOrBadLabelsWriteNothing) {
    // Too few labels, too many, a word, a number in quotes, and an array without its end. A label
    // file with one label per line is reported with its line as well; in an array only the label's
    // number tells the place.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"1\n1\n1\n", "has 3 labels but the input has 4 events: nothing written"},
        {"[1,1,1,1,1]", "has 5 labels but the input has 4 events: nothing written"},
        {"1\nanomaly\n1\n1\n", "labels.txt:2: label 2 is not a number: 'anomaly'"},
        {"[1,\"-1\",1,1]", "label 2 is not a number"},
        {"[1,1,1,1", "the array is not closed"},
    };
    // An output file that already exists must survive a refused run. Its old content is checked
    // after every case, so a run that emptied the file before checking the labels would fail.
    write_file(tmp("out.ndjson"), "previous content\n");
    for (const auto& [text, message] : files) {
        SCOPED_TRACE(text);
        write_file(tmp("labels.txt"), text);
        const Outcome r = netfeat("tag --labels " + shell_quoted(tmp("labels.txt")) + " -o " +
                                  shell_quoted(tmp("out.ndjson")) + " day1.ndjson");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(netfeat_test::read_file(tmp("out.ndjson")), "previous content\n");
    }
}

TEST_F(Cli, StrictStopsAtTheFirstBadLineWithExitStatusOneAndLeavesNoOutput) {
    const Outcome r =
        netfeat("extract -p http --strict -o " + shell_quoted(tmp("out.csv")) + " mixed.ndjson");
    EXPECT_EQ(r.status, 1);
    // The reason and the column are followed by "(stopped: --strict)" on the same line, where the
    // run without --strict says "bad line skipped" and goes on.
    EXPECT_NE(r.err.find("mixed.ndjson:4: bad line: syntax error while parsing object - "
                         "unexpected end of input; expected '}' (column 115) (stopped: "
                         "--strict)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("mixed.ndjson:11"), std::string::npos) << r.err;
    // An event the library rejects stops the run the same way.
    write_file(tmp("rejected.ndjson"),
               "{\"event_type\":\"flow\",\"flow\":{\"age\":1}}\n"
               "{\"event_type\":\"flow\",\"flow\":{\"bytes_toclient\":-1}}\n");
    const Outcome rejected =
        netfeat("extract -p flow --strict " + shell_quoted(tmp("rejected.ndjson")));
    EXPECT_EQ(rejected.status, 1);
    EXPECT_NE(rejected.err.find("rejected.ndjson:2: event rejected: extract_flow_features_json() "
                                "error: Expected a non-negative uint64 integer: bytes_toclient "
                                "(stopped: --strict)\n"),
              std::string::npos)
        << rejected.err;
    // This looks at the first run's output file; the run just above wrote to standard output. It
    // has to stand before the clean run below, which creates the same file.
    EXPECT_FALSE(exists(tmp("out.csv")));
    // A clean input under --strict is complete, exit status 0.
    const Outcome clean =
        netfeat("extract -p flow --strict -o " + shell_quoted(tmp("out.csv")) + " day1.ndjson");
    EXPECT_EQ(clean.status, 0);
    EXPECT_TRUE(exists(tmp("out.csv")));
}

TEST_F(Cli, RunFlagsTheOutlierAndItsTaggedLogSummarisesToTheSameCounts) {
    std::string log;
    for (int i = 0; i < 60; ++i)
        log += "{\"event_type\":\"flow\",\"src_ip\":\"10.0.0." + std::to_string(i % 7) +
               "\",\"flow\":{\"bytes_toserver\":" + std::to_string(500 + i * 3) +
               ",\"pkts_toserver\":" + std::to_string(4 + i % 3) + ",\"state\":\"closed\"}}\n";
    log +=
        "{\"event_type\":\"flow\",\"src_ip\":\"203.0.113.7\",\"flow\":{\"bytes_toserver\":"
        "987654321,\"pkts_toserver\":5,\"state\":\"closed\"}}\n";
    write_file(tmp("log.ndjson"), log);
    const Outcome r = netfeat("run --tagged " + shell_quoted(tmp("tagged.ndjson")) + " " +
                              shell_quoted(tmp("log.ndjson")));
    ASSERT_EQ(r.status, 0) << r.err;
    // 61 events and 1 anomaly, which is 1.64%, from 8 distinct sources.
    EXPECT_NE(r.out.find("flow          61          1  1.64%                 8"), std::string::npos)
        << r.out;
    // The report must name the line, the column and the value that made the event stand out.
    EXPECT_NE(r.out.find("log.ndjson:61  bytes_toserver  987654321"), std::string::npos) << r.out;
    const Outcome summary = netfeat("summary --format json " + shell_quoted(tmp("tagged.ndjson")));
    EXPECT_NE(summary.out.find("\"count_flow_anomalies\":1,\"count_flow_total\":61"),
              std::string::npos)
        << summary.out;
}

TEST_F(Cli, CommandLineMistakesAndUnreadableInputsAreClearErrors) {
    struct Case {
        std::string args;
        std::string message;
    };
    // Some messages start in the middle of a quoted option name, as in "--batch-size' needs", so
    // that the test does not depend on the words before it. In "--threshold -3" the value begins
    // with a dash and must still be read as the option's value, to be refused for its size.
    const std::vector<Case> cases = {
        {"extract mixed.ndjson", "option '-p' (--protocol) is required"},
        {"extract -p smtp mixed.ndjson", "unknown protocol 'smtp'"},
        {"extract -p flow --frobnicate mixed.ndjson", "unknown option '--frobnicate'"},
        {"extract -p flow --format xml mixed.ndjson", "unknown format 'xml'"},
        {"extract -p flow --batch-size 0 mixed.ndjson", "--batch-size' needs a whole number"},
        {"extract -p flow no-such.ndjson", "cannot read no-such.ndjson: No such file or directory"},
        {"extract -p flow .", "cannot read .: it is a directory"},
        {"extract -p flow -o /no/such/dir/out.csv mixed.ndjson",
         "cannot write /no/such/dir/out.csv"},
        {"run --threshold -3 mixed.ndjson", "--threshold' needs a number above 0"},
        {"tag mixed.ndjson", "option '--labels' is required"},
        {"frobnicate", "unknown command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = netfeat(c.args);
        // Status 1 even where the input is mixed.ndjson, whose bad lines would give 2 in a run
        // that went through.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, EveryCommandHasHelpAndTheToolAVersion) {
    for (const char* command : {"extract", "columns", "tag", "summary", "run"}) {
        SCOPED_TRACE(command);
        const Outcome r = netfeat(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at the very start, so this checks that the text
        // begins with the usage line.
        EXPECT_EQ(r.out.rfind(std::string("Usage: netfeat ") + command, 0), 0u) << r.out;
    }
    const Outcome help = netfeat("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Commands:"), std::string::npos);
    const Outcome version = netfeat("--version");
    EXPECT_EQ(version.status, 0);
    // Only the start is compared, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("netfeat ", 0), 0u);
}

// The real logs of the network monitor: every event of the four protocols
// gets its row, nothing is reported, and the tagged log adds up.
TEST_F(Cli, RealLogsGoThroughWhole) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "the shared monitor logs are not there";
    // Left unquoted so that the shell expands the pattern and netfeat gets all the logs in one
    // run.
    const std::string logs = data + "/monitor-logs/*.ndjson";
    // Totals over all the logs together. They, and the 4958 other events below, are tied to the
    // present content of the folder: adding or changing a log there means updating them.
    const std::pair<const char*, int> protocols[] = {
        {"flow", 3786}, {"http", 436}, {"dns", 977}, {"tls", 91}};
    for (const auto& [protocol, events] : protocols) {
        SCOPED_TRACE(protocol);
        const Outcome r = netfeat(std::string("extract -p ") + protocol + " " + logs);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        std::string line;
        // Counting starts at -1 so that the header line brings it to 0; output without even a
        // header would give -1 and never match.
        int rows = -1;  // the header
        while (std::getline(lines, line))
            ++rows;
        EXPECT_EQ(rows, events);
    }
    const Outcome run =
        netfeat("run -q --tagged " + shell_quoted(tmp("tagged.ndjson")) + " " + logs);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("(4958 events of other types not scored)"), std::string::npos)
        << run.out;
    const Outcome summary = netfeat("summary --format json " + shell_quoted(tmp("tagged.ndjson")));
    EXPECT_EQ(summary.status, 0);
    // The totals of the tagged log must equal the row counts of extract above, so tagging neither
    // loses nor repeats an event.
    EXPECT_NE(summary.out.find("\"count_dns_total\":977"), std::string::npos);
    EXPECT_NE(summary.out.find("\"count_flow_total\":3786"), std::string::npos);
    EXPECT_NE(summary.out.find("\"count_http_total\":436"), std::string::npos);
    EXPECT_NE(summary.out.find("\"count_tls_total\":91"), std::string::npos);
}

}  // namespace

// Distinct source addresses are counted exactly however many there are,
// while the memory they take stays bounded (past a limit they are counted
// from temporary files): summary and run agree with a plain count.
TEST_F(Cli, DistinctSourcesAreCountedExactlyBeyondWhatMemoryHolds) {
    std::string log;
    const int addresses = 70000;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < addresses; ++i)
            log += "{\"event_type\":\"flow\",\"src_ip\":\"10." + std::to_string(i >> 16) + "." +
                   std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                   "\",\"flow\":{\"age\":1}}\n";
    // A second protocol with an address the flows already have: http has 1 source of its own, but
    // the total over all protocols must stay at 70000.
    log += "{\"event_type\":\"http\",\"src_ip\":\"10.0.0.1\",\"http\":{}}\n";
    write_file(tmp("many.ndjson"), log);
    const Outcome summary = netfeat("summary --format json " + tmp("many.ndjson"));
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\"unique_src_ips\":70000"), std::string::npos) << summary.out;
    const Outcome run = netfeat("run --top 0 " + tmp("many.ndjson"));
    EXPECT_EQ(run.status, 0) << run.err;
    // The table's rows, with each run of spaces as one.
    std::string rows;
    // A space is dropped when the last character kept is a space, so the rows below need not know
    // the column widths. The check for an empty text comes first because back() must not be called
    // on one.
    for (char c : run.out)
        if (c != ' ' || rows.empty() || rows.back() != ' ')
            rows += c;
    // The leading newline ties each match to the start of a table row. Flow has 2 × 70000 = 140000
    // events, and with the http event the total is 140001.
    for (const char* row :
         {"\nflow 140000 0 0.00% 70000\n", "\nhttp 1 0 0.00% 1\n", "\nall 140001 0 0.00% 70000\n"})
        EXPECT_NE(rows.find(row), std::string::npos) << row << run.out;
}

TEST_F(Cli, FeatureSetsChooseTheColumnsOfExtractAndColumns) {
    // The content set alone: the flow's own ratios, no spec column.
    const Outcome content =
        netfeat("extract -p flow --features content --format jsonl day1.ndjson");
    ASSERT_EQ(content.status, 0) << content.err;
    EXPECT_NE(content.out.find(
                  "\"flow.bytes_per_pkt_toclient\":800.0,\"flow.bytes_per_pkt_toserver\":60.0"),
              std::string::npos)
        << content.out;
    // The quotes make this match the column "age" itself and not a longer name that contains it.
    EXPECT_EQ(content.out.find("\"age\""), std::string::npos) << content.out;
    // Two sets: the saved list holds both, and extract with it gives the same table.
    const Outcome columns = netfeat("columns -p flow --features spec,context --window 1m -o " +
                                    shell_quoted(tmp("sets.json")) + " day1.ndjson");
    ASSERT_EQ(columns.status, 0) << columns.err;
    const std::string list = netfeat_test::read_file(tmp("sets.json"));
    EXPECT_NE(list.find("\"age\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"ctx.src_dst_ports_60s\""), std::string::npos) << list;
    // The chosen window replaces the default ones: with only 1m asked for, no column name may end
    // in _1h.
    EXPECT_EQ(list.find("_1h\""), std::string::npos) << list;
    const Outcome derived =
        netfeat("extract -p flow --features spec,context --window 60s day1.ndjson");
    const Outcome listed =
        netfeat("extract -p flow --features spec,context --window 60 --columns " +
                shell_quoted(tmp("sets.json")) + " day1.ndjson");
    EXPECT_EQ(derived.status, 0) << derived.err;
    // The list was saved with the window "1m", this table was derived with "60s" and the other was
    // read with "60". They agree only if all three spellings mean the same 60 seconds.
    EXPECT_EQ(derived.out, listed.out);
    // What the windows could not see whole is said: an event ten minutes
    // behind the latest time read, and the fixture's events without a time.
    write_file(tmp("late.ndjson"),
               "{\"timestamp\":\"2024-04-17T12:10:00.000000+0000\",\"event_type\":\"flow\","
               "\"src_ip\":\"10.0.0.1\",\"flow\":{\"age\":1}}\n"
               "{\"timestamp\":\"2024-04-17T12:00:00.000000+0000\",\"event_type\":\"flow\","
               "\"src_ip\":\"10.0.0.1\",\"flow\":{\"age\":1}}\n");
    const Outcome late = netfeat("extract -p flow --features context " + tmp("late.ndjson"));
    EXPECT_EQ(late.status, 0) << late.err;
    // Three line ends: the header and both rows. The late event, 600 seconds behind where 120 are
    // allowed, is reported but keeps its row, and the status stays 0.
    EXPECT_EQ(std::count(late.out.begin(), late.out.end(), '\n'), 3) << late.out;
    EXPECT_NE(late.err.find("1 event came later than the lateness (120 s)"), std::string::npos)
        << late.err;
    EXPECT_NE(derived.err.find("had no readable \"timestamp\""), std::string::npos) << derived.err;
    // Without events the header still names the chosen sets' columns.
    write_file(tmp("empty.ndjson"), "");
    const Outcome empty = netfeat("extract -p http --features content " + tmp("empty.ndjson"));
    EXPECT_EQ(empty.status, 0) << empty.err;
    // With no event to derive columns from, the header has to come from the chosen sets
    // themselves.
    EXPECT_EQ(empty.out.rfind("http.dotdot_count,", 0), 0u) << empty.out;
    EXPECT_EQ(empty.out.find("bytes_toclient"), std::string::npos) << empty.out;
    const Outcome empty_list =
        netfeat("columns -p dns --features spec,context --window 1m " + tmp("empty.ndjson"));
    EXPECT_NE(empty_list.out.find("\"rrname_len\""), std::string::npos) << empty_list.out;
    EXPECT_NE(empty_list.out.find("\"ctx.src_dns_queries_60s\""), std::string::npos)
        << empty_list.out;
    // An unknown set next to a known one, a list without names, an unknown unit, a number of
    // seconds that is refused although 60 is accepted, and a negative lateness. Each must end with
    // status 1 before a header is printed.
    for (const char* bad :
         {"--features spec,bogus", "--features ,", "--window 7x", "--window 61", "--lateness -1"}) {
        const Outcome r = netfeat(std::string("extract -p flow ") + bad + " day1.ndjson");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_TRUE(r.out.empty()) << bad;
    }
}
