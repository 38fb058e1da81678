// The reader's C interface: routing, records, inputs, settings and errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netfeat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "reader/reader_support.h"

using namespace reader_test;

namespace {

const char* const kMixedLines[] = {
    /* 1 */
    R"({"event_type":"flow","src_ip":"10.0.0.1","src_port":443,"flow":{"bytes_toclient":18446744073709551615,"bytes_toserver":2,"pkts_toclient":3,"pkts_toserver":4,"age":5,"state":"new","reason":"timeout"}})",
    /* 2 */ "",
    /* 3 */ "garbage",
    /* 4 */ R"({"event_type":"http","http":{"status":404,"url":"/x"},"flow":{"bytes_toclient":7}})",
    /* 5 */ R"({"event_type":"flow","flow":{"bytes_toclient":-1}})",
    /* 6 */ R"({"event_type":"dns"})",
    /* 7 */ R"({"event_type":"dns","dns":{"rrname":"example.com","answers":[1,2]}})",
    /* 8 */ R"({"event_type":"alert","alert":{}})",
    /* 9 */ "[1,2]",
    /* 10 */ R"({"event_type":"tls","tls":{"sni":"a.b"}} {"x":1})",
    /* 11 */ R"({"event_type":"tls","tls":{"sni":"ab)",
    /* 12 */ R"(c"}})",
    /* 13 */ R"({"event_type":"http","http":{"status":"oops"}})",
    /* 14 */ "\xEF\xBB\xBF{\"event_type\":\"tls\",\"tls\":{\"version\":\"TLS 1.3\"}}\r",
    /* 15 */ R"({"event_type":"http","http":{"status":200},"x":tru})",
    /* 16 */ R"({"event_type":42})",
    /* 17 */ R"(  {"no_type":1}  )",
    /* 18 */ R"({"event_type":"flow","flow":{"bytes_toclient":1,"state":"est","reason":"x"}})",
};

std::string mixed_text() {
    std::string text;
    for (const char* line : kMixedLines)
        text += std::string(line) + "\n";
    text.pop_back();  // the last line has no newline
    return text;
}

// Gives an empty text if the sample can't be opened; the tests that expect its 400 lines then fail
// rather than this helper.
std::string sample_text() {
    std::ifstream in(std::string(NETFEAT_SOURCE_DIR) + "/examples/sample.ndjson", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the content to a new file and returns its path; the caller removes the file.
std::string temp_file(const std::string& content) {
    // An array rather than a pointer to a literal, since mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/netfeat-reader-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

// Adds up the row counts the batches report, so it also serves rows whose columns were fixed to
// none.
std::uint64_t total_rows(const ReadRun& run, int p) {
    std::uint64_t n = 0;
    for (const auto& b : run.batches)
        n += b.p[p].rows;
    return n;
}

}  // namespace

// Every kind of line of a damaged log, at batch sizes that cut it anywhere:
// rows for the good events, one record per bad line or refused event, counts
// for the rest, nothing on stderr.
TEST(ReaderLines, MixedLogGivesRowsRecordsAndCountsAtEveryBatchSize) {
    const std::string text = mixed_text();
    // Sizes 1 to 5 put batch ends between different kinds of lines; 10000 exceeds the 18 lines and
    // gives the uncut case.
    for (const std::size_t batch : {1, 2, 3, 5, 10000}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        testing::internal::CaptureStderr();
        const ReadRun run = read_text(text, batch);
        // Ends the capture before the first ASSERT, which could leave the test with stderr still
        // redirected.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(run.status, 0) << run.error;
        EXPECT_EQ(run.lines(NETFEAT_FLOW), (std::vector<std::uint64_t>{1, 18}));
        EXPECT_EQ(run.lines(NETFEAT_HTTP), (std::vector<std::uint64_t>{4}));
        EXPECT_EQ(run.lines(NETFEAT_DNS), (std::vector<std::uint64_t>{7}));
        EXPECT_EQ(run.lines(NETFEAT_TLS), (std::vector<std::uint64_t>{14}));
        const std::vector<std::pair<int, std::uint64_t>> expected = {
            {NETFEAT_BAD_LINE, 3},  {NETFEAT_EVENT_REJECTED, 5},  {NETFEAT_NO_SECTION, 6},
            {NETFEAT_BAD_LINE, 9},  {NETFEAT_BAD_LINE, 10},       {NETFEAT_BAD_LINE, 11},
            {NETFEAT_BAD_LINE, 12}, {NETFEAT_EVENT_REJECTED, 13}, {NETFEAT_BAD_LINE, 15}};
        std::vector<std::pair<int, std::uint64_t>> got;
        for (const Rec& r : run.records()) {
            got.emplace_back(r.kind, r.line);
            EXPECT_EQ(r.input, 0u);
            EXPECT_FALSE(r.reason.empty());
        }
        EXPECT_EQ(got, expected);
        const auto records = run.records();
        ASSERT_EQ(records.size(), expected.size());
        // A refused event carries the extractor's own message, with the name of its function in
        // front.
        EXPECT_EQ(records[1].reason,
                  "extract_flow_features_json() error: Expected a non-negative uint64 integer: "
                  "bytes_toclient");
        EXPECT_EQ(records[3].reason, "not a JSON object but an array");
        EXPECT_EQ(records[7].reason,
                  "extract_http_features_json() error: [json.exception.type_error.302] type must "
                  "be number, but is string");
        EXPECT_NE(records[8].reason.find("invalid literal"), std::string::npos)
            << records[8].reason;
        EXPECT_EQ(run.others("alert"), 1u);
        EXPECT_EQ(run.others(""), 2u);
        // Blank and bad lines count as read too: 5 rows, 9 records, 3 other events and 1 blank
        // line make 18.
        EXPECT_EQ(run.lines_read(), 18u);
    }
}

// Pins column names, their order and their types, with one batch so that a column's values stand
// together. Indexes such as u[8] rely on the name lists checked just before them.
TEST(ReaderLines, ValuesAndTypesOfEachProtocol) {
    const ReadRun run = read_text(mixed_text());
    ASSERT_EQ(run.batches.size(), 1u);
    const Batch& b = run.batches[0];
    const Rows& flow = b.p[NETFEAT_FLOW];
    EXPECT_EQ(flow.names,
              (std::vector<std::string>{"age", "bytes_toclient", "bytes_toserver", "pkts_toclient",
                                        "pkts_toserver", "reason_timeout", "reason_x", "state_est",
                                        "state_new"}));
    for (int t : flow.types)
        EXPECT_EQ(t, NETFEAT_U64);
    // The largest 64-bit value must come through exactly; as a double it would round to 2^64, and
    // as a signed integer it wouldn't fit.
    EXPECT_EQ(flow.u[1], (std::vector<std::uint64_t>{18446744073709551615ull, 1}));
    EXPECT_EQ(flow.u[8], (std::vector<std::uint64_t>{1, 0}));
    const Rows& http = b.p[NETFEAT_HTTP];
    ASSERT_EQ(http.names.size(), 7u);
    // rfind with position 0 tests for a prefix: names that start with "bytes_" are unsigned, the
    // other http columns signed.
    for (std::size_t c = 0; c < http.names.size(); ++c)
        EXPECT_EQ(http.types[c], http.names[c].rfind("bytes_", 0) == 0 ? NETFEAT_U64 : NETFEAT_I64)
            << http.names[c];
    EXPECT_EQ(http.names[4], "status");
    EXPECT_EQ(http.i[4], (std::vector<std::int64_t>{404}));
    EXPECT_EQ(http.u[0], (std::vector<std::uint64_t>{7}));
    const Rows& dns = b.p[NETFEAT_DNS];
    EXPECT_EQ(dns.names[0], "answer_count");
    EXPECT_EQ(dns.types[0], NETFEAT_F64);
    EXPECT_EQ(dns.d[0], (std::vector<double>{2.0}));
    const Rows& tls = b.p[NETFEAT_TLS];
    EXPECT_EQ(tls.names,
              (std::vector<std::string>{"ja3_len", "ja3s_len", "sni_len", "version_len"}));
    EXPECT_EQ(tls.d[3], (std::vector<double>{7.0}));
}

// Leaving a protocol out of the mask moves its events to the counts of other types. Their sections
// are then not judged, so an event its extractor would refuse is counted like the rest, while a
// line that is no JSON stays a bad line.
TEST(ReaderLines, ProtocolsNotAskedForAreCountedNotExtracted) {
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_set_protocols(r, 1u << NETFEAT_DNS), 0);
    const std::string text = mixed_text();
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const ReadRun run = run_reader(r);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(NETFEAT_DNS), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(total_rows(run, NETFEAT_FLOW) + total_rows(run, NETFEAT_HTTP) +
                  total_rows(run, NETFEAT_TLS),
              0u);
    EXPECT_EQ(run.others("flow"),
              3u);  // the refused one is counted too: it is not the flow extractor's
    EXPECT_EQ(run.others("http"), 2u);  // line 15 is still a bad line
    EXPECT_EQ(run.others("tls"), 1u);
}

// A raw NUL byte is never JSON: an object followed by a NUL and more bytes,
// or a NUL put in place of any byte of a line or before it, at any place
// (inside a string, a number, a name, between members, at either end), is
// a bad line, never that object's row.
TEST(ReaderLines, ALineWithANulByteIsABadLine) {
    const std::string good =
        R"({"event_type":"dns","dns":{"type":"query","rrname":"a.b","rrtype":"A","id":12,"ttl":1.5,"ok":true,"x":null,"a":[]}})";
    // The explicit length 6 is needed because a string made from the bare literal would end at its
    // first NUL.
    std::vector<std::string> lines{good + std::string("\0\0\"x\"]", 6)};
    // Runs up to and including the size, since a byte can also be inserted after the last one; a
    // replacement needs an existing byte, hence the inner test. With the first line this makes 2 *
    // size + 2 damaged lines.
    for (std::size_t i = 0; i <= good.size(); ++i) {
        if (i < good.size()) {
            std::string replaced = good;
            replaced[i] = '\0';
            lines.push_back(replaced);
        }
        std::string inserted = good;
        inserted.insert(i, 1, '\0');
        lines.push_back(inserted);
    }
    for (const std::string& line : lines) {
        const std::string text = good + "\n" + line + "\n";
        // Once with dns as the only protocol and once with the four of them, as the choice of
        // protocols can change how lines are checked.
        for (unsigned mask : {1u << NETFEAT_DNS, 0xFu}) {
            netfeat_reader* r = netfeat_reader_new();
            ASSERT_EQ(netfeat_reader_set_protocols(r, mask), 0);
            ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
            const ReadRun run = run_reader(r);
            ASSERT_EQ(run.status, 0);
            EXPECT_EQ(run.lines(NETFEAT_DNS), (std::vector<std::uint64_t>{1}))
                << "NUL at " << line.find('\0');
            const auto records = run.records();
            ASSERT_EQ(records.size(), 1u) << "NUL at " << line.find('\0');
            EXPECT_EQ(records[0].kind, NETFEAT_BAD_LINE);
            EXPECT_EQ(records[0].line, 2u);
        }
    }
}

// A type is its whole text: one with an escaped NUL is a type of its own,
// counted apart from those alike up to the NUL and from the protocol it
// starts with, and kept whole on the unrouted rows.
TEST(ReaderLines, EventTypesKeepTheirNulBytes) {
    const std::string text = R"({"event_type":"flow\u0000x","flow":{}})"
                             "\n"
                             R"({"event_type":"flow\u0000y","flow":{}})"
                             "\n"
                             R"({"event_type":"flow\u0000x","flow":{}})"
                             "\n"
                             R"({"event_type":"flow","flow":{}})";
    const ReadRun run = read_text(text);
    ASSERT_EQ(run.batches.size(), 1u);
    EXPECT_EQ(run.lines(NETFEAT_FLOW), (std::vector<std::uint64_t>{4}));
    using Other = std::pair<std::string, std::uint64_t>;
    EXPECT_EQ(run.batches[0].others,
              (std::vector<Other>{{std::string("flow\0x", 6), 2}, {std::string("flow\0y", 6), 1}}));
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_set_protocols(r, 0), 0);
    ASSERT_EQ(netfeat_reader_set_keep_unrouted(r, 1), 0);
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const netfeat_batch* b = nullptr;
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    ASSERT_EQ(netfeat_batch_rows(b, NETFEAT_UNROUTED), 4u);
    EXPECT_EQ(
        std::string(netfeat_batch_unrouted_type(b, 1), netfeat_batch_unrouted_type_length(b, 1)),
        std::string("flow\0y", 6));
    EXPECT_EQ(netfeat_batch_unrouted_type_length(b, 3), 4u);
    // The three distinct types have indexes 0 to 2, with the plain "flow" last; index 3 is past
    // the end and gives length 0.
    EXPECT_EQ(netfeat_batch_other_type_length(b, 2), 4u);
    EXPECT_EQ(netfeat_batch_other_type_length(b, 3), 0u);
    netfeat_reader_free(r);
}

// A flow's state or reason names a column; one with an escaped NUL keeps
// its whole name (two reasons alike up to the NUL are two columns).
TEST(ReaderLines, ColumnNamesKeepTheirNulBytes) {
    const std::string text = R"({"event_type":"flow","flow":{"state":"new","reason":"a\u0000x"}})"
                             "\n"
                             R"({"event_type":"flow","flow":{"state":"new","reason":"a\u0000y"}})";
    const ReadRun run = read_text(text);
    ASSERT_EQ(run.batches.size(), 1u);
    const std::vector<std::string>& names = run.batches[0].p[NETFEAT_FLOW].names;
    // Ten bytes: seven of "reason_", then a, NUL and x. Without the explicit length the search
    // would be for "reason_a".
    EXPECT_NE(std::find(names.begin(), names.end(), std::string("reason_a\0x", 10)), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), std::string("reason_a\0y", 10)), names.end());
}

// A byte-order mark is taken only as a line's first bytes: a second one, or
// one after whitespace, makes the line no JSON (as nlohmann-json and so the
// exports see it), whether the line is routed, only counted or not read.
TEST(ReaderLines, AByteOrderMarkAfterTheStartIsABadLine) {
    const std::string good =
        R"({"event_type":"dns","dns":{"type":"query","rrname":"a.b","rrtype":"A"}})";
    const std::string mark = "\xEF\xBB\xBF";
    const std::string text = mark + good + "\n" + " " + mark + good + "\n" + mark + mark + good +
                             "\n" + mark + " \t\r\n" + mark + mark + "\n";
    // Mask 0 routes nothing, yet the same lines must be found bad.
    for (unsigned mask : {0u, 1u << NETFEAT_DNS, 0xFu}) {
        SCOPED_TRACE("protocols " + std::to_string(mask));
        netfeat_reader* r = netfeat_reader_new();
        ASSERT_EQ(netfeat_reader_set_protocols(r, mask), 0);
        ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
        const ReadRun run = run_reader(r);
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.lines_read(), 5u);
        if (mask & (1u << NETFEAT_DNS)) {
            EXPECT_EQ(run.lines(NETFEAT_DNS), (std::vector<std::uint64_t>{1}));
        }
        std::vector<std::pair<std::uint64_t, std::string>> got;
        for (const Rec& rec : run.records()) {
            EXPECT_EQ(rec.kind, NETFEAT_BAD_LINE);
            got.emplace_back(rec.line, rec.reason);
        }
        // Columns count bytes from 1: after one space the mark starts at column 2, after a first
        // mark of three bytes at column 4.
        EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{
                           {2, "byte-order mark after the start of the line (column 2)"},
                           {3, "byte-order mark after the start of the line (column 4)"},
                           {5, "byte-order mark after the start of the line (column 4)"}}));
    }
}

// One protocol of a long mixed log: once most bytes go to no extractor,
// lines are routed by their full check instead of the document stream.
// Either way the rows, records and counts are the same; a text field (which
// keeps the document stream) gives the reference. (One batch: a line that
// only the full check finds bad is no event to it, while the stream hands it
// to the extractor as one, so the two may cut batches in other places.)
TEST(ReaderLines, OneProtocolOfALongMixedLogIsRoutedAlikeEitherWay) {
    // Lines on which two ways of reading JSON could disagree: escaped member names, repeated
    // members, a number beyond 64 bits, sections of the wrong type, deep nesting, bytes that are
    // not valid UTF-8 (\xC3 needs a continuation byte and \x28 is none) and a closing brace too
    // many.
    const char* const extra[] = {
        R"({"ev\u0065nt_type":"http","http":{"status":201}})",
        R"({"event_type":"tls","event_type":"http","http":{"status":202}})",
        R"({"event_type":"http","event_type":7,"http":{"status":203}})",
        R"({"event_type":"flow","flow":{"age":99999999999999999999}})",
        R"({"event_type":"flow","flow":{"age":-0,"state":"x"},"flow":{"age":1.5}})",
        R"({"event_type":"flow","flow":{"\u0061ge":-1}})",
        R"({"event_type":"dns","dns":[1]})",
        R"({"event_type":"dns","dns":{"rrname":"x"},"dns":null})",
        R"({"event_type":"tls","tls":{"sni":"\u00e9"},"x":[[[[1]]]]})",
        "{\"event_type\":\"http\",\"http\":{\"url\":\"\xC3\x28\"}}",
        R"({"event_type":"http","http":{"status":1}}})",
    };
    std::string block = mixed_text() + "\n";
    for (const char* line : extra)
        block += std::string(line) + "\n";
    std::string text;
    // Repeats whole blocks until the text is at least 3 MiB, which makes it the long log in which
    // the change of routing can happen.
    while (text.size() < (std::size_t{3} << 20))
        text += block;
    // The two runs differ only in `field`. Asking for one text field is what keeps the document
    // stream, and run_reader is told to copy that one field.
    auto read = [&](int p, bool field) {
        netfeat_reader* r = netfeat_reader_new();
        EXPECT_EQ(netfeat_reader_set_protocols(r, 1u << p), 0);
        // Well above the number of lines in the text, so the event limit never cuts a batch.
        EXPECT_EQ(netfeat_reader_set_batch_events(r, 1000000), 0);
        if (field) {
            EXPECT_EQ(netfeat_reader_set_fields(r, R"(["event_type"])"), 0);
        }
        EXPECT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
        return run_reader(r, field ? 1 : 0);
    };
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
        SCOPED_TRACE("protocol " + std::to_string(p));
        testing::internal::CaptureStderr();
        const ReadRun checked = read(p, false);
        const ReadRun streamed = read(p, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(checked.status, 0) << checked.error;
        ASSERT_EQ(streamed.status, 0) << streamed.error;
        // With one batch on each side, the loop below compares batches that cover the same lines.
        ASSERT_EQ(checked.batches.size(), 1u);
        ASSERT_EQ(streamed.batches.size(), 1u);
        // Two empty results would compare equal and prove nothing, so the protocol must have rows.
        EXPECT_GT(checked.lines(p).size(), 0u);
        EXPECT_EQ(checked.lines(p), streamed.lines(p));
        for (std::size_t i = 0; i < checked.batches.size(); ++i) {
            const Rows& a = checked.batches[i].p[p];
            const Rows& b = streamed.batches[i].p[p];
            EXPECT_EQ(a.names, b.names);
            EXPECT_EQ(a.u, b.u);
            EXPECT_EQ(a.i, b.i);
            EXPECT_EQ(a.d, b.d);
            EXPECT_EQ(checked.batches[i].others, streamed.batches[i].others);
            EXPECT_EQ(checked.batches[i].lines_read, streamed.batches[i].lines_read);
        }
        const auto ra = checked.records();
        const auto rb = streamed.records();
        ASSERT_EQ(ra.size(), rb.size());
        for (std::size_t i = 0; i < ra.size(); ++i) {
            EXPECT_EQ(ra[i].kind, rb[i].kind) << i;
            EXPECT_EQ(ra[i].line, rb[i].line) << i;
            EXPECT_EQ(ra[i].reason, rb[i].reason) << i;
        }
    }
}

// Compressed input must give the same rows as the plain text, whether it is one member or several
// in a row. Damage in it becomes a read error record and not a failed read.
TEST(ReaderInputs, GzipMembersAndTrailingOrCorruptData) {
    const std::string text = sample_text();
    const ReadRun plain = read_text(text);
    ASSERT_EQ(plain.status, 0);
    // Finds the first newline from the middle on and steps past it, so that both members hold
    // whole lines.
    const std::size_t half = text.find('\n', text.size() / 2) + 1;
    const std::string two_members = gzip(text.substr(0, half)) + gzip(text.substr(half));
    for (const std::string& data : {gzip(text), two_members}) {
        const ReadRun run = read_text(data);
        ASSERT_EQ(run.status, 0);
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            EXPECT_EQ(run.lines(p), plain.lines(p));
        EXPECT_TRUE(run.records().empty());
    }
    struct Case {
        std::string data;
        const char* says;
    };
    std::string corrupt = gzip(text);
    // Flips bits in 16 bytes from the middle, well behind the gzip header, so the data is still
    // recognised as gzip and fails while it is being decompressed.
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    const std::string full = gzip(text);
    // Bytes after a complete member, changed bytes inside one, and a member cut in half.
    for (const Case& c :
         {Case{full + "not gzip\n", "trailing data"}, Case{corrupt, "corrupt compressed data"},
          Case{full.substr(0, full.size() / 2), "truncated"}}) {
        SCOPED_TRACE(c.says);
        const ReadRun run = read_text(c.data);
        // The status is 0 in spite of the damage: the reader comes to its normal end and reports
        // the problem as a record.
        ASSERT_EQ(run.status, 0);
        const auto records = run.records();
        ASSERT_FALSE(records.empty());
        // Only the last record is checked, as lines read before the damage showed up may have left
        // records of their own.
        EXPECT_EQ(records.back().kind, NETFEAT_READ_ERROR);
        EXPECT_NE(records.back().reason.find(c.says), std::string::npos) << records.back().reason;
    }
    // The gzip file is recognised by its content, whatever its name.
    const std::string path = temp_file(two_members);
    netfeat_reader* r = netfeat_reader_new();
    // Both the path and the name given here lack a gzip ending.
    ASSERT_EQ(netfeat_reader_add_file(r, path.c_str(), "log.txt"), 0);
    EXPECT_STREQ(netfeat_reader_input_name(r, 0), "log.txt");
    const ReadRun run = run_reader(r);
    EXPECT_EQ(run.lines(NETFEAT_HTTP), plain.lines(NETFEAT_HTTP));
    std::remove(path.c_str());
}

// A file split into newline-aligned ranges, each with its first line number,
// gives the rows of the whole file, with the same line numbers.
TEST(ReaderInputs, ByteRangesAndMemoryKeepRealLineNumbers) {
    const std::string text = sample_text();
    const std::string path = temp_file(text);
    const ReadRun whole = read_text(text);
    netfeat_reader* r = netfeat_reader_new();
    // `start` is the byte at which the next range begins and `line` the number of the line found
    // there; the two must move together.
    std::uint64_t start = 0, line = 1;
    for (int part = 0; part < 3; ++part) {
        // Each cut goes just behind the first newline at or after a third of the text, so no line
        // is split between ranges; the last range takes the rest.
        std::uint64_t stop =
            part == 2 ? text.size() : text.find('\n', text.size() * (part + 1) / 3) + 1;
        // The last range passes UINT64_MAX as its length, which here reads to the end of the file.
        ASSERT_EQ(netfeat_reader_add_file_range(
                      r, path.c_str(), start, part == 2 ? UINT64_MAX : stop - start, line, nullptr),
                  0);
        for (std::uint64_t i = start; i < stop; ++i)
            line += text[i] == '\n';
        start = stop;
    }
    EXPECT_EQ(netfeat_reader_inputs(r), 3u);
    const ReadRun ranges = run_reader(r);
    ASSERT_EQ(ranges.status, 0);
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
        EXPECT_EQ(ranges.lines(p), whole.lines(p));
    // Inputs are numbered from 0 in the order they were added, so the last flow row comes from
    // input 2.
    EXPECT_EQ(ranges.batches.back().p[NETFEAT_FLOW].inputs.back(), 2u);

    const std::string tail = "{\"event_type\":\"tls\",\"tls\":{}}\n[]\n";
    r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_add_memory(r, tail.data(), tail.size(), 1000, "part"), 0);
    const ReadRun mem = run_reader(r);
    EXPECT_EQ(mem.lines(NETFEAT_TLS), (std::vector<std::uint64_t>{1000}));
    ASSERT_EQ(mem.records().size(), 1u);
    EXPECT_EQ(mem.records()[0].line, 1001u);
    std::remove(path.c_str());
}

// A pipe can be read once but not rewound, while a file can be read again, even with other
// settings.
TEST(ReaderInputs, DescriptorsAndRewind) {
    const std::string text = sample_text();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writes from its own thread because a pipe holds a limited amount: a longer text would block
    // the write until someone reads.
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Closing the write end is what lets the reader see the end of the input.
        close(fds[1]);
    });
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_add_fd(r, fds[0], nullptr), 0);
    // Without a given name, a descriptor is called after its number, such as "<fd 5>".
    EXPECT_STREQ(netfeat_reader_input_name(r, 0), ("<fd " + std::to_string(fds[0]) + ">").c_str());
    const netfeat_batch* b = nullptr;
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    EXPECT_EQ(netfeat_batch_lines_read(b), 400u);
    EXPECT_EQ(netfeat_reader_bytes_read(r), text.size());
    EXPECT_EQ(netfeat_reader_rewind(r), -1);  // a pipe cannot seek back
    EXPECT_NE(std::string(netfeat_reader_error(r)), "");
    netfeat_reader_free(r);
    // The thread uses `text` and `fds` by reference, so it has to end before they go away.
    writer.join();
    close(fds[0]);

    // Two passes over the same file give the same batches.
    const std::string path = temp_file(text);
    r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_set_batch_events(r, 64), 0);
    ASSERT_EQ(netfeat_reader_add_file(r, path.c_str(), nullptr), 0);
    std::vector<std::uint64_t> first, second;
    while (netfeat_reader_next(r, &b) == 1)
        first.push_back(netfeat_batch_rows(b, NETFEAT_FLOW));
    ASSERT_EQ(netfeat_reader_rewind(r), 0);
    // Settings can be changed again after a rewind; the second pass asks for flow events alone.
    ASSERT_EQ(netfeat_reader_set_protocols(r, 1u << NETFEAT_FLOW), 0);
    while (netfeat_reader_next(r, &b) == 1)
        second.push_back(netfeat_batch_rows(b, NETFEAT_FLOW));
    // Makes sure the second pass really came in several batches.
    EXPECT_GT(second.size(), 1u);
    // Compares totals, not batch by batch, since a different choice of protocols may move the
    // batch ends. Starting from 0ull keeps the sum 64 bits wide.
    EXPECT_EQ(std::accumulate(first.begin(), first.end(), 0ull),
              std::accumulate(second.begin(), second.end(), 0ull));
    netfeat_reader_free(r);
    std::remove(path.c_str());
}

// Refused calls return -1 and leave a message while the reader stays usable, until a failed read
// stops it for good.
TEST(ReaderErrors, BadInputsSettingsAndListsAreRefusedWithAMessage) {
    netfeat_reader* r = netfeat_reader_new();
    EXPECT_EQ(netfeat_reader_add_file(r, "/nonexistent/log.ndjson", nullptr), -1);
    EXPECT_NE(std::string(netfeat_reader_error(r)).find("/nonexistent/log.ndjson"),
              std::string::npos);
    // A directory is refused when it is added, not at the first read.
    EXPECT_EQ(netfeat_reader_add_file(r, "/tmp", nullptr), -1);
    // Neither refused path has become an input.
    EXPECT_EQ(netfeat_reader_inputs(r), 0u);
    struct ListCase {
        int protocol;
        const char* list;
    };
    testing::internal::CaptureStderr();
    // Wrong element type, broken JSON, a value that is no array, a null among the names, and
    // protocol numbers just above and below the valid range.
    for (const ListCase& c :
         {ListCase{NETFEAT_FLOW, "[1]"}, ListCase{NETFEAT_DNS, "{"}, ListCase{NETFEAT_HTTP, "7"},
          ListCase{NETFEAT_TLS, "[\"a\",null]"}, ListCase{4, "[]"}, ListCase{-1, "[]"}}) {
        EXPECT_EQ(netfeat_reader_set_columns(r, c.protocol, c.list), -1) << c.list;
        EXPECT_NE(std::string(netfeat_reader_error(r)), "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "");  // the library was never handed a bad list
    EXPECT_EQ(netfeat_reader_set_fields(r, "[\"src_ip\",3]"), -1);
    EXPECT_EQ(netfeat_reader_set_fields(r, "\"src_ip\""), -1);
    EXPECT_EQ(netfeat_reader_set_batch_events(r, 0), -1);
    // Bits 0 to 3 stand for the four protocols, so bit 4 is unknown.
    EXPECT_EQ(netfeat_reader_set_protocols(r, 1u << 4), -1);
    const netfeat_batch* b = nullptr;
    // This call counts as the start of reading even though there is nothing to read, which is why
    // the setting and the input after it are refused.
    EXPECT_EQ(netfeat_reader_next(r, &b), 0);              // no input: the end at once
    EXPECT_EQ(netfeat_reader_set_batch_events(r, 5), -1);  // too late
    EXPECT_EQ(netfeat_reader_add_memory(r, "{}", 2, 0, nullptr), -1);
    netfeat_reader_free(r);

    // A file that goes away between adding and reading stops the reader.
    const std::string path = temp_file("{}\n");
    r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_add_file(r, path.c_str(), nullptr), 0);
    // Adding the file succeeded, so its loss shows only when the first batch is asked for.
    std::remove(path.c_str());
    EXPECT_EQ(netfeat_reader_next(r, &b), -1);
    EXPECT_NE(std::string(netfeat_reader_error(r)).find(path), std::string::npos);
    // The error stays: asking again gives -1 once more, not the 0 of a normal end, so a caller's
    // loop can't take it for one.
    EXPECT_EQ(netfeat_reader_next(r, &b), -1);
    netfeat_reader_free(r);

    // Null handles are answered with an error, an empty text or a zero count.
    EXPECT_EQ(netfeat_reader_next(nullptr, &b), -1);
    EXPECT_STREQ(netfeat_reader_error(nullptr), "");
    EXPECT_EQ(netfeat_batch_rows(nullptr, 0), 0u);
}

// A column list fixes every batch's columns, rows or not.
TEST(ReaderColumns, ListsFixTheColumnsOfEveryBatch) {
    netfeat_reader* r = netfeat_reader_new();
    // Out of order and with a repeat on purpose: the columns come back sorted and without repeats.
    // "zzz" matches nothing in the log and is still a column.
    ASSERT_EQ(netfeat_reader_set_columns(r, NETFEAT_FLOW,
                                         R"(["state_new","bytes_toclient","zzz","zzz"])"),
              0);
    // An empty list means no columns, which is not the same as no list; the http row is still
    // counted below.
    ASSERT_EQ(netfeat_reader_set_columns(r, NETFEAT_HTTP, "[]"), 0);
    // Batches of two events leave some without any flow or dns row, and those must have the fixed
    // columns too.
    ASSERT_EQ(netfeat_reader_set_batch_events(r, 2), 0);
    const std::string text = mixed_text();
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const ReadRun run = run_reader(r);
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_GT(run.batches.size(), 3u);
    for (const Batch& b : run.batches) {
        EXPECT_EQ(b.p[NETFEAT_FLOW].names,
                  (std::vector<std::string>{"bytes_toclient", "state_new", "zzz"}));
        EXPECT_TRUE(b.p[NETFEAT_HTTP].names.empty());
        // dns was given no list and still has its five columns in each batch.
        EXPECT_EQ(b.p[NETFEAT_DNS].names.size(), 5u);
    }
    EXPECT_EQ(total_rows(run, NETFEAT_HTTP), 1u);
    EXPECT_EQ(run.batches[0].p[NETFEAT_FLOW].u[1], (std::vector<std::uint64_t>{1}));
}

// Text fields are read from the top level of the event and come back in the order asked for.
// Strings are given decoded and without quotes, other values as JSON text.
TEST(ReaderFields, TextFieldsAndLineTextsPerRow) {
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(
        netfeat_reader_set_fields(r, R"(["src_ip","src_port","flow","missing","event_type"])"), 0);
    ASSERT_EQ(netfeat_reader_set_keep_lines(r, 1), 0);
    const std::string text =
        "{\"event_type\":\"flow\",\"src_ip\":\"10.0.0.\\u0031\",\"src_port\":443,\"flow\":{\"age\":"
        "1} ,\"missing\":null}\n"
        "{\"event_type\":\"flow\",\"src_ip\":\"::1\",\"src_port\":80,\"src_port\":81}\n";
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const ReadRun run = run_reader(r, 5, true);
    ASSERT_EQ(run.status, 0);
    const Rows& flow = run.batches.at(0).p[NETFEAT_FLOW];
    ASSERT_EQ(flow.rows, 2u);
    EXPECT_EQ(flow.fields[0], (std::vector<std::string>{"10.0.0.1", "::1"}));
    // Of the repeated src_port, 80 and then 81, the field takes the first.
    EXPECT_EQ(flow.fields[1], (std::vector<std::string>{"443", "80"}));
    // The object's text ends at its closing brace, without the space after it.
    EXPECT_EQ(flow.fields[2], (std::vector<std::string>{"{\"age\":1}", "<absent>"}));
    EXPECT_EQ(flow.fields[3], (std::vector<std::string>{"<absent>", "<absent>"}));
    EXPECT_EQ(flow.fields[4], (std::vector<std::string>{"flow", "flow"}));
    // The kept text is the line as it stood, both src_port members included, without its newline.
    EXPECT_EQ(flow.texts[1],
              "{\"event_type\":\"flow\",\"src_ip\":\"::1\",\"src_port\":80,\"src_port\":81}");
}

// A line over the limit gives a record in place of a row, and the lines after it keep their real
// numbers.
TEST(ReaderLimits, LongLinesAreRecordedAndSkipped) {
    const std::string good = R"({"event_type":"tls","tls":{"sni":"x"}})";
    // 237 bytes against the limit of 100 set below; the good line has 38.
    const std::string longer =
        R"({"event_type":"tls","tls":{"sni":")" + std::string(200, 'a') + "\"}}";
    // Over 3 MiB in one line, so skipping is also checked on a line vastly longer than the limit.
    const std::string huge =
        R"({"event_type":"tls","tls":{"sni":")" + std::string(3 << 20, 'b') + "\"}}";
    const std::string text = good + "\n" + longer + "\n" + good + "\n" + huge + "\n" + good;
    for (const std::size_t batch : {1, 100}) {
        netfeat_reader* r = netfeat_reader_new();
        ASSERT_EQ(netfeat_reader_set_max_line_bytes(r, 100), 0);
        ASSERT_EQ(netfeat_reader_set_batch_events(r, batch), 0);
        ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
        const ReadRun run = run_reader(r);
        ASSERT_EQ(run.status, 0);
        // The good lines on both sides of the skipped ones, including the last, which has no
        // newline.
        EXPECT_EQ(run.lines(NETFEAT_TLS), (std::vector<std::uint64_t>{1, 3, 5}));
        const auto records = run.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, NETFEAT_LINE_TOO_LONG);
        EXPECT_EQ(records[0].line, 2u);
        EXPECT_EQ(records[1].kind, NETFEAT_LINE_TOO_LONG);
        EXPECT_EQ(records[1].line, 4u);
        EXPECT_EQ(run.lines_read(), 5u);
    }
}

// Small byte limits end batches early, and so keep them small.
TEST(ReaderLimits, ByteLimitEndsBatches) {
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_set_batch_bytes(r, 4096), 0);
    const std::string text = sample_text();
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const ReadRun run = run_reader(r);
    ASSERT_EQ(run.status, 0);
    // Asks for more than half the batches an exact cut would give, because a batch ends only after
    // the line that reaches the limit. A text of 80000 bytes would need at least 10 batches: 80000
    // / 4096 is 19, and half of that is 9.
    EXPECT_GT(run.batches.size(), text.size() / 4096 / 2);
    EXPECT_EQ(run.lines_read(), 400u);
}

// Bad lines end batches as events do: each record counts towards the batch's
// event limit and, with its reason, towards its byte limit, so a log of
// nothing but bad lines still comes back in batches of bounded size.
TEST(ReaderLimits, BadLineRecordsEndBatches) {
    std::string bad;
    for (int i = 0; i < 3000; ++i)
        bad += "x\n";
    const std::string good = R"({"event_type":"tls","tls":{"sni":"a"}})";
    std::string mixed;
    // Every fourth line is an event, which makes 250 events and 750 bad lines.
    for (int i = 0; i < 1000; ++i)
        mixed += (i % 4 == 0 ? good : std::string("[1]")) + "\n";
    struct Case {
        const char* name;
        std::string text;
        bool gz;
        std::size_t events, bytes;
        std::size_t most_records;  // per batch
    };
    // In each case one limit is low and the other too high to matter (64 MiB, or 10000 events for
    // 3000 lines), so the low one must be what ends the batches.
    const Case cases[] = {
        {"bad lines, event limit", bad, false, 100, std::size_t{64} << 20, 100},
        {"bad lines gzip, event limit", bad, true, 100, std::size_t{64} << 20, 100},
        // a record costs at least 64 bytes of the limit
        {"bad lines, byte limit", bad, false, 10000, 4096, 4096 / 64 + 1},
        {"mixed, event limit", mixed, false, 50, std::size_t{64} << 20, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = c.gz ? gzip(c.text) : c.text;
        netfeat_reader* r = netfeat_reader_new();
        ASSERT_EQ(netfeat_reader_set_batch_events(r, c.events), 0);
        ASSERT_EQ(netfeat_reader_set_batch_bytes(r, c.bytes), 0);
        ASSERT_EQ(netfeat_reader_add_memory(r, data.data(), data.size(), 0, nullptr), 0);
        const ReadRun run = run_reader(r);
        ASSERT_EQ(run.status, 0);
        std::size_t records = 0;
        for (const auto& b : run.batches) {
            // At 64 bytes or more per record, 64 records already reach 4096 bytes; the bound of 65
            // leaves one to spare.
            EXPECT_LE(b.records.size(), c.most_records);
            records += b.records.size();
        }
        // Counted in the uncompressed text, where each line ends with a newline.
        const std::size_t lines = std::count(c.text.begin(), c.text.end(), '\n');
        EXPECT_EQ(run.lines_read(), lines);
        // In the mixed text events and records share the limit of 50, and together they account
        // for the 1000 lines; in the other texts each line is a record.
        EXPECT_EQ(records, c.text == mixed ? 750u : lines);
        EXPECT_EQ(total_rows(run, NETFEAT_TLS), c.text == mixed ? 250u : 0u);
    }
}

// Every line of a new event type: the types are counted exactly, and a batch
// ends once it holds as many distinct types as its event limit.
TEST(ReaderLimits, ManyEventTypesEndBatches) {
    std::string text;
    // The numbers run through 0 to 2499 twice, so each type occurs on two lines, 2500 lines apart.
    for (int i = 0; i < 5000; ++i)
        text += R"({"event_type":"t)" + std::to_string(i % 2500) + "\"}\n";
    const ReadRun run = read_text(text, 100);
    ASSERT_EQ(run.status, 0);
    // 5000 lines at no more than 100 new types a batch need at least 50 batches.
    EXPECT_GE(run.batches.size(), 50u);
    for (const auto& b : run.batches)
        EXPECT_LE(b.others.size(), 100u);
    // The two lines of a type fall into different batches, so its count of 2 is right only when
    // summed over them. The first, a middle and the last number are sampled.
    for (const int i : {0, 1234, 2499})
        EXPECT_EQ(run.others("t" + std::to_string(i)), 2u);
    EXPECT_EQ(run.lines_read(), 5000u);
}

// Readers on different threads do not disturb each other.
TEST(ReaderThreads, ReadersOnDifferentThreads) {
    const std::string text = sample_text() + mixed_text();
    // Read before the threads start, so the reference comes from a reader that ran alone.
    const ReadRun expected = read_text(text, 50);
    // Sized beforehand, so that no element moves while a thread writes to it; each thread has its
    // own element, and they share only the text, which none of them changes.
    std::vector<ReadRun> runs(4);
    std::vector<std::thread> threads;
    for (auto& run : runs)
        threads.emplace_back([&] { run = read_text(text, 50); });
    for (auto& t : threads)
        t.join();
    for (const ReadRun& run : runs) {
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            EXPECT_EQ(run.lines(p), expected.lines(p));
        EXPECT_EQ(run.records().size(), expected.records().size());
    }
}

// For hosts that hand every event on (a tagger, a batch summary): events
// that are not routed come back with their type, line and text; digests
// tell whether two passes read the same bytes; the library's share of the
// work is counted.
TEST(ReaderHosts, UnroutedEventsDigestsAndLibraryUsage) {
    const std::string text =
        "{\"event_type\":\"flow\",\"flow\":{\"age\":1},\"src_ip\":\"10.0.0.1\"}\n"
        "{\"event_type\":\"alert\",\"src_ip\":7}\n"
        "not json\n"
        "{\"no_type\":true}\n"
        "{\"event_type\":\"dns\"}\n";
    const std::string path = temp_file(text);
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_set_protocols(r, 0), 0);
    ASSERT_EQ(netfeat_reader_set_keep_unrouted(r, 1), 0);
    ASSERT_EQ(netfeat_reader_set_fields(r, "[\"src_ip\"]"), 0);
    ASSERT_EQ(netfeat_reader_set_digest(r, 1), 0);
    ASSERT_EQ(netfeat_reader_add_file(r, path.c_str(), nullptr), 0);
    const netfeat_batch* b = nullptr;
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    ASSERT_EQ(netfeat_batch_rows(b, NETFEAT_UNROUTED), 4u);
    const std::uint64_t* lines = netfeat_batch_row_lines(b, NETFEAT_UNROUTED);
    const std::vector<std::uint64_t> got(lines, lines + 4);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 4, 5}));
    const char* types[] = {"flow", "alert", "", "dns"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(netfeat_batch_unrouted_type(b, i), types[i]);
        EXPECT_EQ(netfeat_batch_unrouted_type_length(b, i), std::strlen(types[i]));
    }
    // Index 4 is one past the last row: the type is null and its length 0.
    EXPECT_EQ(netfeat_batch_unrouted_type(b, 4), nullptr);
    EXPECT_EQ(netfeat_batch_unrouted_type_length(b, 4), 0u);
    const std::uint64_t* offsets = nullptr;
    const char* texts = netfeat_batch_lines(b, NETFEAT_UNROUTED, &offsets);
    ASSERT_NE(texts, nullptr);
    // Offsets mark where each row's text starts, so row 1 runs from offsets[1] to offsets[2].
    EXPECT_EQ(std::string(texts + offsets[1], offsets[2] - offsets[1]),
              "{\"event_type\":\"alert\",\"src_ip\":7}");
    const uint8_t* present = nullptr;
    const char* ips = netfeat_batch_field(b, NETFEAT_UNROUTED, 0, &offsets, &present);
    EXPECT_EQ(std::string(ips + offsets[0], offsets[1] - offsets[0]), "10.0.0.1");
    EXPECT_EQ(present[2], 0);
    EXPECT_EQ(netfeat_batch_bad_lines(b), 1u);
    EXPECT_EQ(netfeat_batch_columns(b, NETFEAT_UNROUTED), 0u);
    // The input is read to its end before its digest is asked for.
    EXPECT_EQ(netfeat_reader_next(r, &b), 0);
    std::uint64_t bytes = 0;
    std::uint32_t crc = 0;
    ASSERT_EQ(netfeat_reader_input_digest(r, 0, &bytes, &crc), 0);
    EXPECT_EQ(bytes, text.size());
    // The digest is the number of bytes and their CRC-32 as zlib computes it, over the whole file
    // with its newlines and the bad line.
    EXPECT_EQ(crc, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                    static_cast<uInt>(text.size()))));
    // Nothing was routed: the library was never called.
    std::uint64_t calls = 1;
    ASSERT_EQ(netfeat_reader_library_usage(r, nullptr, &calls, nullptr), 0);
    EXPECT_EQ(calls, 0u);

    // Routed to the flow extractor: one call for the batch, its bytes counted.
    ASSERT_EQ(netfeat_reader_rewind(r), 0);
    // Right after the rewind, with nothing read again, there is no digest to give.
    EXPECT_EQ(netfeat_reader_input_digest(r, 0, nullptr, nullptr), -1);
    ASSERT_EQ(netfeat_reader_set_protocols(r, 1u << NETFEAT_FLOW), 0);
    // The loop has no body because only the usage counted along the way matters.
    while (netfeat_reader_next(r, &b) == 1) {
    }
    // A negative start value shows that the call really stored a time.
    double cpu = -1;
    ASSERT_EQ(netfeat_reader_library_usage(r, &cpu, &calls, &bytes), 0);
    EXPECT_EQ(calls, 1u);
    EXPECT_GT(bytes, 0u);
    EXPECT_GE(cpu, 0.0);
    netfeat_reader_free(r);
    std::remove(path.c_str());
}

// The extractor's own argument, for handing the same events on: one element
// per row, without the events it refused.
TEST(ReaderHosts, TheEventsOfTheRowsAsTheExtractorHadThem) {
    const std::string text =
        "{\"event_type\":\"flow\",\"flow\":{\"age\":1}}\n"
        "{\"event_type\":\"flow\",\"flow\":{\"age\":-1}}\n"
        "{\"event_type\":\"http\",\"http\":{}}\n"
        "{\"event_type\":\"flow\",\"flow\":{\"age\":3}}\n";
    netfeat_reader* r = netfeat_reader_new();
    ASSERT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    const netfeat_batch* b = nullptr;
    const std::uint64_t* offsets = nullptr;
    // Not kept unless asked for.
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    EXPECT_EQ(netfeat_batch_events(b, NETFEAT_FLOW, &offsets), nullptr);
    // The rewind makes it possible to turn the setting on and read the same text again with the
    // same reader.
    ASSERT_EQ(netfeat_reader_rewind(r), 0);
    ASSERT_EQ(netfeat_reader_set_keep_events(r, 1), 0);
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    const char* events = netfeat_batch_events(b, NETFEAT_FLOW, &offsets);
    ASSERT_NE(events, nullptr);
    // One JSON array with the events of the rows, in row order; the refused event must be gone
    // from it.
    EXPECT_STREQ(events,
                 "[{\"event_type\":\"flow\",\"flow\":{\"age\":1}},"
                 "{\"event_type\":\"flow\",\"flow\":{\"age\":3}}]");
    ASSERT_EQ(netfeat_batch_rows(b, NETFEAT_FLOW), 2u);
    // An event's end is one byte before the next offset, where a comma or the closing bracket
    // stands. Both events have 38 bytes, so the offsets are 1, 40 and 79, and 79 - 1 - 40 gives
    // 38.
    EXPECT_EQ(std::string(events + offsets[1], offsets[2] - 1 - offsets[1]),
              "{\"event_type\":\"flow\",\"flow\":{\"age\":3}}");
    // Null also with the setting on, for a protocol without rows and for the unrouted events,
    // which went to no extractor.
    EXPECT_EQ(netfeat_batch_events(b, NETFEAT_DNS, &offsets), nullptr);
    EXPECT_EQ(netfeat_batch_events(b, NETFEAT_UNROUTED, &offsets), nullptr);
    netfeat_reader_free(r);
}
