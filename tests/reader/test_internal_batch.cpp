// The batch stage on its own: its limits, what records and other events
// add to it, and what closing it does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/batch.h"

namespace {

const std::vector<std::string> kNoText;
const std::vector<std::uint8_t> kNoPresence;

// Each limit ends a batch on its own: events (kept unrouted events count),
// records, distinct other types, and bytes of lines plus what records cost.
TEST(BatchStage, EachLimitFillsABatch) {
    struct Case {
        const char* what;
        void (*fill)(netfeat_batch&);
    };
    const Case cases[] = {
        {"events",
         [](netfeat_batch& b) {
             for (int i = 0; i < 3; ++i) {
                 b.count_event();
                 b.add_row(NETFEAT_DNS, 0, i, "{}", kNoText, kNoPresence, false);
             }
         }},
        {"kept unrouted events",
         [](netfeat_batch& b) {
             for (int i = 0; i < 3; ++i)
                 b.keep_unrouted(0, i, "{}", kNoText, kNoPresence, b.count_other("x"));
         }},
        {"records",
         [](netfeat_batch& b) {
             for (int i = 0; i < 3; ++i)
                 b.record(NETFEAT_BAD_LINE, 0, i, "");
         }},
        {"other types",
         [](netfeat_batch& b) {
             for (const char* t : {"a", "b", "c"})
                 b.count_other(t);
         }},
        {"bytes", [](netfeat_batch& b) { b.cover(1, 1000); }},
        {"bytes of records",
         [](netfeat_batch& b) { b.record(NETFEAT_BAD_LINE, 0, 1, std::string(940, 'x')); }},
    };
    for (const Case& c : cases) {
        netfeat_batch b;
        b.begin(0, false);
        EXPECT_FALSE(b.full(3, 1000)) << c.what;
        c.fill(b);
        EXPECT_TRUE(b.full(3, 1000)) << c.what;
        b.begin(0, false);
        EXPECT_FALSE(b.full(3, 1000)) << c.what << " after begin";
    }
    // Repeats of one type are one entry, and do not fill a batch.
    netfeat_batch b;
    b.begin(0, false);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(b.count_other(i % 2 ? "stats" : ""), static_cast<std::size_t>(i % 2));
    EXPECT_FALSE(b.full(3, 1000));
    ASSERT_EQ(b.others.size(), 2u);
    EXPECT_EQ(b.others[0], (std::pair<std::string, std::uint64_t>{"", 5}));
    EXPECT_EQ(b.others[1], (std::pair<std::string, std::uint64_t>{"stats", 5}));
}

// Closing a batch orders its records by input and line, keeping the order
// of one line's records, and closes each protocol's kept events as an array.
TEST(BatchStage, FinishOrdersRecordsAndClosesKeptEvents) {
    netfeat_batch b;
    b.begin(1, true);
    b.record(NETFEAT_BAD_LINE, 1, 2, "b");
    b.record(NETFEAT_READ_ERROR, 0, 9, "c");
    b.record(NETFEAT_BAD_LINE, 1, 1, "a");
    b.record(NETFEAT_EVENT_REJECTED, 1, 2, "d");
    b.add_row(NETFEAT_HTTP, 0, 4, R"({"a":1})", {"x"}, {1}, true);
    b.add_row(NETFEAT_HTTP, 1, 7, R"({"b":2})", {""}, {0}, true);
    b.p[NETFEAT_HTTP].rows = 2;  // the features stage's columns
    b.finish(true);
    std::string order;
    for (const auto& r : b.records)
        order += r.reason;
    EXPECT_EQ(order, "cabd");
    const nfreader::ProtocolRows& http = b.p[NETFEAT_HTTP];
    EXPECT_EQ(http.events, R"([{"a":1},{"b":2}])");
    EXPECT_EQ(http.event_offsets, (std::vector<std::uint64_t>{1, 9, 17}));
    EXPECT_EQ(http.row_lines, (std::vector<std::uint64_t>{4, 7}));
    EXPECT_EQ(http.row_inputs, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(http.fields[0].text, "x");
    EXPECT_EQ(http.fields[0].present, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(http.lines.text, R"({"a":1}{"b":2})");
    EXPECT_TRUE(b.p[NETFEAT_DNS].event_offsets.empty());
}

}  // namespace
