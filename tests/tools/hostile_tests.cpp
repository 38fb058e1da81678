// The netfeat command under hostile conditions, run as a user (or an
// attacker) runs it: closed standard descriptors, devices, FIFOs and
// symlinks as outputs, logs replaced between passes, pipes as label files,
// gzip with text after it, unusual labels, broken pipes, and logs full of
// rejected events. Every case goes through a shell, so that redirections
// are the shell's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support.h"

namespace {

using netfeat_cli_test::Outcome;
using netfeat_cli_test::write_file;

std::string shq(const std::string& s) {
    return netfeat_cli_test::shell_quoted(s);
}

std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

class Hostile : public netfeat_cli_test::ScratchTest {
  protected:
    Hostile() : ScratchTest("netfeat-hostile") {}

    void SetUp() override {
        ScratchTest::SetUp();
        ::setenv("NF", NETFEAT_CLI, 1);
        ::setenv("NF_TEST_PASSES", NETFEAT_CLI_TEST_PASSES, 1);
        ::setenv("FIX", NETFEAT_SOURCE_DIR "/tests/tools/fixtures", 1);
    }

    // Runs a shell script in the test's folder ("$NF" is the command); its
    // standard output and error are kept unless the script redirects them.
    Outcome sh(const std::string& script) {
        write_file(tmp("script.sh"), script);
        return run_shell("cd " + shq(dir_) + " && sh ./script.sh");
    }

    std::string read(const std::string& name) const { return netfeat_test::read_file(tmp(name)); }
};

// A flow log whose state and reason change every few events, with events
// of the other protocols between them: every batch size gives batches
// with different indicators.
std::string changing_flow_log(int events) {
    const char* const states[] = {"new", "established", "closed", "bypassed"};
    const char* const reasons[] = {"timeout", "shutdown", "forced", "unknown", "tcp_reuse"};
    std::string log;
    for (int i = 0; i < events; ++i) {
        log += "{\"event_type\":\"flow\",\"src_ip\":\"10.0.0." + std::to_string(i % 9) +
               "\",\"flow\":{\"pkts_toserver\":" + std::to_string(i + 1) +
               ",\"bytes_toserver\":" + std::to_string(100 * i) +
               ",\"age\":" + std::to_string(i % 4) + ",\"state\":\"" + states[(i / 3) % 4] + "\"";
        if (i % 7 != 0)
            log += std::string(",\"reason\":\"") + reasons[(i / 5) % 5] + "\"";
        log += "}}\n";
        if (i % 4 == 1)
            log += "{\"event_type\":\"http\",\"src_ip\":\"10.0.1.1\",\"http\":{\"url\":\"/x" +
                   std::to_string(i) + "\",\"status\":200}}\n";
        if (i % 5 == 2)
            log += "{\"event_type\":\"dns\",\"src_ip\":\"10.0.2.1\",\"dns\":{\"rrname\":\"a" +
                   std::to_string(i) + ".org\",\"rrtype\":\"A\"}}\n";
    }
    return log;
}

// Every subcommand, at batch sizes down to 1, on a flow log whose
// indicators differ from batch to batch: each succeeds, and what it writes
// does not depend on the batch size (but for run, whose detector judges
// each batch on its own).
TEST_F(Hostile, EveryCommandTakesFlowBatchesWithDifferentIndicators) {
    const int flows = 40;
    write_file(tmp("flow.ndjson"), changing_flow_log(flows));
    std::string labels;
    for (int i = 0; i < flows; ++i)
        labels += i % 6 == 0 ? "-1\n" : "1\n";
    write_file(tmp("flow.labels"), labels);
    std::string all_labels;
    const std::size_t events = count_lines(read("flow.ndjson"));
    for (std::size_t i = 0; i < events; ++i)
        all_labels += i % 5 == 0 ? "-1\n" : "1\n";
    write_file(tmp("all.labels"), all_labels);

    const std::vector<std::string> commands = {
        "extract -p flow flow.ndjson",         "extract -p flow --format jsonl flow.ndjson",
        "columns -p flow flow.ndjson",         "tag -p flow --labels flow.labels flow.ndjson",
        "tag --labels all.labels flow.ndjson", "run --tagged run.ndjson flow.ndjson",
    };
    for (const std::string& command : commands) {
        std::string reference;
        for (const char* batch : {"10000", "7", "3", "2", "1"}) {
            SCOPED_TRACE(command + " --batch-size " + batch);
            const Outcome r = sh("\"$NF\" " + command + " -q --batch-size " + batch);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (command.rfind("run", 0) == 0) {
                EXPECT_NE(r.out.find("flow          " + std::to_string(flows)), std::string::npos)
                    << r.out;
                const Outcome s = sh("\"$NF\" summary --batch-size " + std::string(batch) +
                                     " --format json run.ndjson");
                EXPECT_EQ(s.status, 0) << s.err;
                EXPECT_NE(s.out.find("\"count_flow_total\":" + std::to_string(flows)),
                          std::string::npos)
                    << s.out;
                continue;
            }
            if (reference.empty())
                reference = r.out;
            EXPECT_EQ(r.out, reference);
        }
        EXPECT_FALSE(reference.empty() && command.rfind("run", 0) != 0) << command;
    }
}

// A closed standard descriptor is never taken by one of the command's own
// files: output meant for it is not sent elsewhere, and a write to a
// closed or full standard output is an error.
TEST_F(Hostile, ClosedStandardDescriptorsAreNotTakenOver) {
    write_file(tmp("labels.txt"), "1\n-1\n1\n1\n");
    const std::string csv_head = "age,bytes_toclient";
    // Standard output closed: -o still gets the CSV, and the error stream
    // does not.
    Outcome r = sh("\"$NF\" extract -p flow -o out.csv \"$FIX/mixed.ndjson\" >&-");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(read("out.csv").rfind(csv_head, 0), 0u);
    EXPECT_EQ(r.err.find(csv_head), std::string::npos) << r.err;
    // Without -o, the rows have nowhere to go: an error, not exit 0.
    for (const std::string redirect : {">&-", ">/dev/full"}) {
        SCOPED_TRACE(redirect);
        r = sh("\"$NF\" extract -p flow \"$FIX/day1.ndjson\" " + redirect);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write the standard output"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(csv_head), std::string::npos) << r.err;
        for (const char* command : {"--help", "--version", "extract --help", "run --help"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(sh(std::string("\"$NF\" ") + command + " " + redirect).status, 1);
        }
    }
    // Error stream closed: no diagnostic ends up in the rows or the events.
    r = sh("\"$NF\" extract -p flow \"$FIX/mixed.ndjson\" 2>&-");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind(csv_head, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("mixed.ndjson"), std::string::npos) << r.out;
    r =
        sh("\"$NF\" tag --labels labels.txt -o tagged.ndjson \"$FIX/day1.ndjson\" 2>&-; "
           "\"$NF\" tag --labels labels.txt \"$FIX/mixed.ndjson\" 2>&- >tagged2.ndjson");
    for (const std::string name : {"tagged.ndjson", "tagged2.ndjson"}) {
        std::istringstream lines(read(name));
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("{\"anomaly\":", 0), 0u) << name << ": " << line;
    }
    // Standard input closed: the label file is not read as the events.
    r = sh("\"$NF\" tag --labels labels.txt <&-");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has 4 labels but the input has 0 events"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

bool is_type(const std::string& path, mode_t type, bool follow = false) {
    struct stat st {};
    const int got = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return got == 0 && (st.st_mode & S_IFMT) == type;
}

// -o renames a finished temporary file only over a regular file or a new
// name; anything else is written in place, and a symlink is followed.
TEST_F(Hostile, OutputsThatAreNotRegularFilesAreWrittenInPlace) {
    const std::string csv = sh("\"$NF\" extract -p flow \"$FIX/day1.ndjson\"").out;
    ASSERT_EQ(csv.rfind("age,", 0), 0u);
    auto extract_to = [&](const std::string& out, const std::string& tail = "") {
        return sh("\"$NF\" extract -p flow -o " + out + " \"$FIX/day1.ndjson\"" + tail);
    };
    // A FIFO stays a FIFO, and its reader gets the rows.
    Outcome r = sh(
        "mkfifo fifo && { timeout 10 cat fifo > from-fifo & } && \"$NF\" extract -p flow -o fifo "
        "\"$FIX/day1.ndjson\" && wait");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_type(tmp("fifo"), S_IFIFO));
    EXPECT_EQ(read("from-fifo"), csv);
    // A symlink stays a symlink; its target gets the rows and keeps its mode.
    r = sh("echo old > target.csv && chmod 640 target.csv && ln -s target.csv link.csv");
    r = extract_to("link.csv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_type(tmp("link.csv"), S_IFLNK));
    EXPECT_EQ(read("target.csv"), csv);
    struct stat st {};
    ASSERT_EQ(::stat(tmp("target.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A symlink to nothing is refused.
    r = sh("ln -s nowhere/x.csv dangling.csv");
    r = extract_to("dangling.csv");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dangling.csv: it is a symbolic link to a missing file"),
              std::string::npos)
        << r.err;
    // The standard output named as a file is written where it goes (through
    // /proc, so that a build without this never replaces /dev/stdout).
    r = extract_to("/proc/self/fd/1", " | cat > piped.csv");
    EXPECT_EQ(read("piped.csv"), csv);
    r = extract_to("/proc/self/fd/1", " > redirected.csv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("redirected.csv"), csv);
    // A name as long as a file name can be.
    const std::string longest(255, 'n');
    r = extract_to(longest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(longest), csv);
    // An empty name is a mistake, not the standard output.
    r = extract_to("''");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A device node stays a device node (this needs root to make one).
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot mknod a device to write to";
    }
    r = sh("mknod null-device c 1 3");
    ASSERT_EQ(r.status, 0) << r.err;
    r = extract_to("null-device");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_type(tmp("null-device"), S_IFCHR));
    EXPECT_EQ(sh("ls -A | grep netfeat-").out, "");
}

// The two-pass commands (tag, extract -p flow without --columns) read the
// same file in both passes: a log rotated in between does not change what
// is read, and one rewritten in place is an error, not a mis-tagged log.
// The command's test build runs the shell command in
// NETFEAT_TEST_BETWEEN_PASSES between its passes; the shipped one ignores it.
TEST_F(Hostile, ALogReplacedBetweenThePassesIsNeverMixedUp) {
    std::string a, b;
    for (int i = 0; i < 30; ++i) {
        a += "{\"event_type\":\"flow\",\"flow\":{\"age\":" + std::to_string(10 + i) +
             ",\"state\":\"new\"}}\n";
        b += "{\"event_type\":\"flow\",\"flow\":{\"age\":" + std::to_string(99 - i) +
             ",\"state\":\"est\"}}\n";
    }
    ASSERT_EQ(a.size(), b.size());
    write_file(tmp("a.ndjson"), a);
    write_file(tmp("b.ndjson"), b);
    std::string labels;
    for (int i = 0; i < 30; ++i)
        labels += i == 4 ? "-1\n" : "1\n";
    write_file(tmp("labels.txt"), labels);
    const std::vector<std::string> commands = {"tag -p flow --labels labels.txt",
                                               "tag --labels labels.txt", "extract -p flow"};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const Outcome plain = sh("cp a.ndjson log && \"$NF\" " + command + " log");
        ASSERT_EQ(plain.status, 0) << plain.err;
        // The shipped command has no such hook.
        EXPECT_EQ(
            sh("cp a.ndjson log && NETFEAT_TEST_BETWEEN_PASSES='cat b.ndjson > log' \"$NF\" " +
               command + " log")
                .out,
            plain.out);
        // Rotated: renamed away and replaced by another file.
        Outcome r =
            sh("cp a.ndjson log && NETFEAT_TEST_BETWEEN_PASSES='mv log log.1 && cp "
               "b.ndjson log' \"$NF_TEST_PASSES\" " +
               command + " log");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        // Rewritten in place, same size: the second pass notices.
        r =
            sh("cp a.ndjson log && NETFEAT_TEST_BETWEEN_PASSES='cat b.ndjson > log' "
               "\"$NF_TEST_PASSES\" " +
               command + " -o out log");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("log changed while it was read"), std::string::npos) << r.err;
        EXPECT_EQ(sh("ls -A | grep -x out").out, "");
        // Cut short in place.
        r =
            sh("cp a.ndjson log && NETFEAT_TEST_BETWEEN_PASSES='head -3 b.ndjson > log' "
               "\"$NF_TEST_PASSES\" " +
               command + " -o out log");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("log changed while it was read"), std::string::npos) << r.err;
    }
}

// A label file that can be read only once (a pipe, a FIFO, the standard
// input by its /dev name) is read whole first, as '-' is.
TEST_F(Hostile, ALabelFileThatIsAPipeIsReadOnce) {
    write_file(tmp("labels.txt"), "-1\n1\n1\n-1\n");
    const Outcome plain = sh("\"$NF\" tag --labels labels.txt \"$FIX/day1.ndjson\"");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(count_lines(plain.out), 4u);
    const std::vector<std::string> scripts = {
        "mkfifo labels.fifo && { timeout 10 cat labels.txt > labels.fifo & } && \"$NF\" tag "
        "--labels labels.fifo \"$FIX/day1.ndjson\"",
        "\"$NF\" tag --labels /dev/stdin \"$FIX/day1.ndjson\" < labels.txt",
        "cat labels.txt | \"$NF\" tag --labels /dev/stdin \"$FIX/day1.ndjson\"",
        "bash -c '\"$NF\" tag --labels <(cat labels.txt) \"$FIX/day1.ndjson\"'",
    };
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        const Outcome r = sh(script);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
}

// Text after the last gzip member is reported, not dropped; so is a
// corrupt member, by the file's name, with how much of it was lost.
TEST_F(Hostile, GzipWithTrailingTextOrCorruptionIsReported) {
    std::string log;
    for (int i = 0; i < 3000; ++i)
        log += "{\"event_type\":\"flow\",\"flow\":{\"age\":" + std::to_string(i) + "}}\n";
    write_file(tmp("log"), log);
    write_file(tmp("more"), "{\"event_type\":\"flow\",\"flow\":{\"age\":77777}}\n");
    // Two members: both read.
    Outcome r =
        sh("gzip -c log > two.gz && gzip -c more >> two.gz && \"$NF\" extract -p flow "
           "two.gz | tail -1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "77777,0,0,0,0\n");
    // Plain text appended to a gzip file.
    r =
        sh("gzip -c log > log.gz && cat more >> log.gz && \"$NF\" extract -p flow log.gz > "
           "out.csv");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("log.gz: trailing data after the compressed stream: its last 43 bytes "
                         "are not read"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count_lines(read("out.csv")), 3001u);
    // The same through the standard input.
    r = sh("\"$NF\" extract -p flow < log.gz > /dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("<stdin>: trailing data after the compressed stream"), std::string::npos)
        << r.err;
    // Corrupt data in the middle of the member.
    r =
        sh("gzip -c log > bad.gz && printf 'XXXXXXXX' | dd of=bad.gz bs=1 seek=2000 conv=notrunc "
           "2>/dev/null && \"$NF\" extract -p flow bad.gz > /dev/null");
    EXPECT_EQ(r.status, 2);
    // Found where the decoder fails, at the latest by the member's CRC-32 at
    // its end; whatever follows is counted as not read.
    EXPECT_NE(r.err.find("bad.gz: corrupt compressed data ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") near compressed byte "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("<fd:"), std::string::npos) << r.err;
}

// Labels are what users type: only whole numbers of 32 bits (written as
// integers or as -1.0-style numbers) are labels; anything the library
// would read by another rule (its low 32 bits, a truncated fraction) is an
// error naming its line, unless --no-strict-labels.
TEST_F(Hostile, OnlyWholeNumberLabelsAreTaken) {
    struct Case {
        const char* label;
        const char* message;  // nullptr: taken
    };
    const Case cases[] = {
        {"4294967295", "labels.txt:2: label 2 is out of range"},
        {"18446744073709551615", "labels.txt:2: label 2 is out of range"},
        {"-4294967297", "labels.txt:2: label 2 is out of range"},
        {"1e400", "labels.txt:2: label 2 is out of range"},
        {"-1.9", "labels.txt:2: label 2 is not a whole number"},
        {"0.5", "labels.txt:2: label 2 is not a whole number"},
        {"true", "labels.txt:2: label 2 is not a number"},
        {"-1.0", nullptr},
        {"-1e0", nullptr},
        {"2", nullptr},
        {"-2147483648", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(tmp("labels.txt"), std::string("1\n") + c.label + "\n1\n1\n");
        const Outcome r = sh("\"$NF\" tag --labels labels.txt \"$FIX/day1.ndjson\"");
        if (c.message != nullptr) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            const Outcome loose =
                sh("\"$NF\" tag --no-strict-labels --labels labels.txt \"$FIX/day1.ndjson\"");
            EXPECT_EQ(loose.status, c.label == std::string("1e400") ? 1 : 0) << loose.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::vector<std::string> anomalies;
        for (std::string line; std::getline(lines, line);)
            anomalies.push_back(line.substr(0, 16));
        const bool minus_one = c.label[0] == '-' && c.label[1] == '1' && c.label[2] != '\0' &&
                               (c.label[2] == '.' || c.label[2] == 'e');
        EXPECT_EQ(anomalies,
                  (std::vector<std::string>{"{\"anomaly\":false",
                                            minus_one ? "{\"anomaly\":true," : "{\"anomaly\":false",
                                            "{\"anomaly\":false", "{\"anomaly\":false"}));
    }
    const Outcome help = sh("\"$NF\" tag --help");
    EXPECT_NE(help.out.find("--no-strict-labels"), std::string::npos);
}

// A reader of the error stream that goes away (a broken pipe) stops the run
// with exit 1 and leaves no temporary file; so does a kill -9, whose
// temporary file the next run with the same -o removes.
TEST_F(Hostile, ABrokenErrorStreamLeavesNoTemporaryFile) {
    std::string log;
    for (int i = 0; i < 20000; ++i)
        log += i % 2 == 0 ? "{\"event_type\":\"flow\",\"flow\":{\"age\":1}}\n" : "garbage\n";
    write_file(tmp("log"), log);
    const Outcome r =
        sh("{ \"$NF\" extract -p flow --batch-size 100 -o out.csv log; echo $? > "
           "status; } 2>&1 >/dev/null | head -2 > head.txt");
    EXPECT_EQ(read("status"), "1\n");
    EXPECT_EQ(count_lines(read("head.txt")), 2u);
    EXPECT_EQ(sh("ls -A | grep netfeat-; ls -A | grep -x out.csv").out, "");
    // A temporary file whose process is gone is removed by the next run
    // with the same -o; one whose process lives is left alone.
    const std::string live = ".out.csv.netfeat-" + std::to_string(::getpid()) + "-abcdef";
    write_file(tmp(".out.csv.netfeat-4194305-abcdef"), "killed run");
    write_file(tmp(live), "running");
    const Outcome next = sh("\"$NF\" extract -p flow -o out.csv \"$FIX/day1.ndjson\"");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(sh("ls -A | grep netfeat-").out, live + "\n");
}

// The text the command hands to libnetfeat, from --timings.
std::uint64_t bytes_handed(const std::string& err) {
    const std::size_t end = err.find(" bytes of events handed to libnetfeat");
    if (end == std::string::npos)
        return 0;
    const std::size_t start = err.rfind(' ', end - 1) + 1;
    return std::stoull(err.substr(start, end - start));
}

// Events the library rejects cost work in proportion to the batch, not to
// the batch times the number of halvings needed to find them: with half of
// the events rejected, the command hands libnetfeat a small multiple of
// its input, whatever the batch size.
TEST_F(Hostile, ManyRejectedEventsDoNotMultiplyTheWork) {
    std::string log;
    for (int i = 0; i < 4000; ++i)
        log += i % 2 == 0 ? "{\"event_type\":\"flow\",\"flow\":{\"age\":1,\"state\":\"new\"}}\n"
                          : "{\"event_type\":\"flow\",\"flow\":{\"bytes_toclient\":-1}}\n";
    write_file(tmp("log"), log);
    write_file(tmp("columns.json"), "[\"age\",\"state_new\"]");
    std::string labels;
    for (int i = 0; i < 2000; ++i)
        labels += "1\n";
    write_file(tmp("labels"), labels);
    const std::vector<std::string> commands = {"extract -p flow --columns columns.json",
                                               "extract -p flow", "run",
                                               "tag -p flow --labels labels"};
    for (const std::string& command : commands) {
        for (const char* batch : {"4000", "100"}) {
            SCOPED_TRACE(command + " --batch-size " + batch);
            const Outcome r =
                sh("\"$NF\" " + command + " --timings --batch-size " + batch + " log >/dev/null");
            EXPECT_EQ(r.status, 2) << r.err;
            const std::uint64_t handed = bytes_handed(r.err);
            EXPECT_GT(handed, 0u) << r.err;
            EXPECT_LE(handed, 5 * log.size()) << r.err.substr(r.err.size() - 300);
        }
    }
}

// A line longer than --max-line is reported and skipped without being held
// whole, wherever it is (plain or gzip, in the middle or last without a
// line feed); batches are cut by --batch-bytes as well as by events.
TEST_F(Hostile, LongLinesAreSkippedAndBatchesAreCutByBytes) {
    const std::string flow = "{\"event_type\":\"flow\",\"flow\":{\"age\":7}}\n";
    const std::string huge =
        "{\"event_type\":\"flow\",\"flow\":{\"age\":8},\"pad\":\"" + std::string(5000, 'x') + "\"}";
    write_file(tmp("middle"), flow + huge + "\n" + flow);
    write_file(tmp("last"), flow + flow + huge);
    for (const std::string name : {"middle", "last"}) {
        for (const std::string form : {"plain", "gzip"}) {
            SCOPED_TRACE(name + " " + form);
            const std::string input = form == "gzip" ? "gzip -c " + name + " | \"$NF\"" : "\"$NF\"";
            const std::string file = form == "gzip" ? "-" : name;
            const std::string shown = form == "gzip" ? "<stdin>" : name;
            const Outcome r = sh(input + " extract -p flow --max-line 1000 " + file);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out,
                      "age,bytes_toclient,bytes_toserver,pkts_toclient,pkts_toserver\n"
                      "7,0,0,0,0\n7,0,0,0,0\n");
            const std::string where = shown + (name == "middle" ? ":2" : ":3");
            EXPECT_NE(r.err.find(where + ": bad line skipped: line longer than 1000 bytes\n"),
                      std::string::npos)
                << r.err;
            // The limit is the line's length: one of exactly the limit is taken.
            const Outcome taken = sh(input + " extract -p flow --max-line " +
                                     std::to_string(huge.size()) + " " + file);
            EXPECT_EQ(taken.status, 0) << taken.err;
            EXPECT_EQ(count_lines(taken.out), 4u);
        }
    }
    // Under tag, both passes skip it alike.
    write_file(tmp("labels"), "1\n-1\n");
    const Outcome tag = sh("\"$NF\" tag --max-line 1000 --labels labels middle");
    EXPECT_EQ(tag.status, 2) << tag.err;
    EXPECT_EQ(count_lines(tag.out), 2u);
    // 50 events of 38 bytes in batches cut at 200 bytes: 6 events a call.
    std::string log;
    for (int i = 0; i < 50; ++i)
        log += flow;
    write_file(tmp("log"), log);
    const Outcome cut =
        sh("\"$NF\" extract -p flow --timings --columns /dev/stdin "
           "--batch-bytes 200 log <<EOF\n[\"age\"]\nEOF");
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("libnetfeat (9 calls)"), std::string::npos) << cut.err;
    for (const char* bad : {"0", "-5", " 5", "+5", "5x", "1e3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sh(std::string("\"$NF\" extract -p flow --batch-bytes '") + bad + "' log").status,
                  1);
        EXPECT_EQ(sh(std::string("\"$NF\" extract -p flow --max-line '") + bad + "' log").status,
                  1);
        EXPECT_EQ(sh(std::string("\"$NF\" extract -p flow --batch-size '") + bad + "' log").status,
                  1);
    }
    EXPECT_EQ(sh("\"$NF\" extract -p flow --batch-bytes 64M --max-line 1k log").status, 0);
}

// Smaller confusions: exit statuses and totals, messages, options, and
// what reaches a terminal.
TEST_F(Hostile, SmallerConfusionsAreCleared) {
    // A dns event without a "dns" object is skipped (exit 2) by every command
    // that needs its row, and run's totals leave it out as its tagged log does.
    write_file(tmp("dns.ndjson"),
               "{\"event_type\":\"dns\",\"src_ip\":\"10.0.0.1\",\"dns\":{\"rrname\":\"a.org\"}}\n"
               "{\"event_type\":\"dns\",\"src_ip\":\"10.0.0.2\"}\n");
    Outcome r = sh("\"$NF\" extract -p dns dns.ndjson");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("1 line skipped: 1 dns event without a \"dns\" object"), std::string::npos)
        << r.err;
    r = sh("\"$NF\" run -o table.txt --tagged tagged.ndjson dns.ndjson");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(read("table.txt").find("dns            1"), std::string::npos) << read("table.txt");
    r = sh("\"$NF\" summary -o summary.txt tagged.ndjson");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(read("summary.txt").find("dns            1"), std::string::npos)
        << read("summary.txt");
    // A row the summary rejects says what kind of fault it has.
    write_file(tmp("odd.ndjson"),
               "{\"anomaly\":true,\"event_type\":\"flow\",\"src_ip\":7,\"flow\":{}}\n");
    r = sh("\"$NF\" summary odd.ndjson");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("odd.ndjson:1: event skipped: extract_meta_features_json() rejected it "
                         "(status 1, no reason given): a member of a type the summary cannot "
                         "read"),
              std::string::npos)
        << r.err;
    // Column files that cannot be read say why.
    r = sh("mkdir cols; \"$NF\" extract -p http --columns cols dns.ndjson");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("column file cols: it is a directory"), std::string::npos) << r.err;
    r = sh("\"$NF\" extract -p http --columns /no/such/file dns.ndjson");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/no/such/file: No such file or directory"), std::string::npos) << r.err;
    // Names from the log with control and bidirectional characters reach
    // neither the CSV header nor the terminal raw.
    std::string log;
    for (int i = 0; i < 40; ++i)
        log += "{\"event_type\":\"flow\",\"flow\":{\"age\":" + std::to_string(i % 3) +
               ",\"state\":\"new\"}}\n";
    log += "{\"event_type\":\"flow\",\"flow\":{\"age\":1,\"state\":\"\\u001b[2J\\u202eevil\"}}\n";
    // A NUL byte does not cut the name short.
    log += "{\"event_type\":\"flow\",\"flow\":{\"age\":1,\"state\":\"\\u0000x\"}}\n";
    write_file(tmp("evil.ndjson"), log);
    r = sh("\"$NF\" extract -p flow evil.ndjson | head -1");
    EXPECT_EQ(r.out,
              "age,bytes_toclient,bytes_toserver,pkts_toclient,pkts_toserver,state_\\u0000x,"
              "state_\\u001b[2J\u202eevil,state_new\n");
    r = sh("\"$NF\" run evil.ndjson");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("state_\\x1B[2J\\u202Eevil"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos);
    EXPECT_EQ(r.out.find("\\x5C"), std::string::npos);
}

}  // namespace
