// The reader's feature sets: spec, content and context columns side by
// side, context rows that do not depend on the batch size, and the settings
// that refuse what the windows cannot keep.
#include <string>
#include <vector>

#include "generator.h"
#include "reader/reader_support.h"

namespace {

using reader_test::ReadRun;
using reader_test::run_reader;

// Reads logs with chosen feature sets and checks the resulting columns by name, place and value.
// Sets are picked as a bit mask, and read() applies the mask and batch size before adding the
// text, then lets run_reader drain and free the reader. Context values depend on earlier events in
// the log, so the order of events in the inputs matters. The settings test drives a reader by
// hand, because it needs the counters and the rewind after the last batch.
ReadRun read(const std::string& text, unsigned sets, std::size_t batch_events = 10000) {
    netfeat_reader* r = netfeat_reader_new();
    EXPECT_EQ(netfeat_reader_set_feature_sets(r, sets), 0) << netfeat_reader_error(r);
    EXPECT_EQ(netfeat_reader_set_batch_events(r, batch_events), 0);
    EXPECT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    return run_reader(r);  // which frees it
}

// The events lie one second apart, well inside a 60-second window. The newlines are separate
// ordinary literals, because \n in a raw string would stay two characters.
const char kLog[] =
    R"({"timestamp":"2021-06-06T10:00:00.000000+0000","event_type":"dns","src_ip":"10.0.0.1",)"
    R"("dest_ip":"10.0.0.53","dest_port":53,"dns":{"type":"query","rrname":"xkcd.example.com"}})"
    "\n"
    R"({"timestamp":"2021-06-06T10:00:01.000000+0000","event_type":"fileinfo","src_ip":"10.0.0.1",)"
    R"("dest_ip":"10.0.0.9","dest_port":80})"
    "\n"
    R"({"timestamp":"2021-06-06T10:00:02.000000+0000","event_type":"dns","src_ip":"10.0.0.1",)"
    R"("dest_ip":"10.0.0.53","dest_port":53,"dns":{"type":"query","rrname":"a.example.org"}})"
    "\n"
    R"({"timestamp":"2021-06-06T10:00:03.000000+0000","event_type":"dns","src_ip":"10.0.0.2",)"
    R"("dns":7})"
    "\n";

// A missing name marks the test as failed but still returns 0, because a function that returns a
// value cannot use a fatal ASSERT.
std::size_t column(const reader_test::Rows& rows, const std::string& name) {
    for (std::size_t c = 0; c < rows.names.size(); ++c) {
        if (rows.names[c] == name)
            return c;
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
}

TEST(ReaderFeatures, SetsComeSideBySideSpecFirst) {
    const unsigned all =
        (1u << NETFEAT_SET_SPEC) | (1u << NETFEAT_SET_CONTENT) | (1u << NETFEAT_SET_CONTEXT);
    const ReadRun spec = read(kLog, 1u << NETFEAT_SET_SPEC);
    const ReadRun both = read(kLog, all);
    ASSERT_EQ(spec.batches.size(), 1u);
    const auto& s = spec.batches[0].p[NETFEAT_DNS];
    const auto& b = both.batches[0].p[NETFEAT_DNS];
    ASSERT_EQ(b.rows, 2u);  // the event without a "dns" object has no row in any set
    ASSERT_GT(b.names.size(), s.names.size());
    // Adding sets must not move or change the spec columns: they keep their indexes, and the
    // others follow.
    for (std::size_t c = 0; c < s.names.size(); ++c) {
        EXPECT_EQ(b.names[c], s.names[c]);
        EXPECT_EQ(b.d[c], s.d[c]);
    }
    EXPECT_EQ(b.d[column(b, "dns.rrname_entropy")].size(), 2u);
    // Both names, xkcd.example.com and a.example.org, have three labels.
    EXPECT_EQ(b.u[column(b, "dns.rrname_labels")], (std::vector<std::uint64_t>{3, 3}));
    // The log's queries carry no rcode, which the column shows as -1.
    EXPECT_EQ(b.i[column(b, "dns.rcode")], (std::vector<std::int64_t>{-1, -1}));
    // The fileinfo event between them is not routed, but the windows read it.
    EXPECT_EQ(b.u[column(b, "ctx.src_dns_queries_60s")], (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(b.u[column(b, "ctx.src_dests_60s")], (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(b.u[column(b, "ctx.src_dns_domains_1h")], (std::vector<std::uint64_t>{1, 2}));

    // With the context set alone, its columns start at index 0.
    const ReadRun context = read(kLog, 1u << NETFEAT_SET_CONTEXT);
    const auto& c = context.batches[0].p[NETFEAT_DNS];
    EXPECT_EQ(c.names.size(), 30u);
    EXPECT_EQ(c.names[0], "ctx.src_flows_60s");
}

TEST(ReaderFeatures, ContextRowsAreTheSameForAnyBatchSize) {
    netfeat_gen::Options options;
    options.seed = 11;
    options.events = 5000;
    options.unusual = 0.05;
    options.kinds = netfeat_gen::Kinds::all;
    const std::string log = netfeat_gen::generate_text(options);
    const unsigned sets = (1u << NETFEAT_SET_CONTENT) | (1u << NETFEAT_SET_CONTEXT);
    const ReadRun one = read(log, sets, 1);
    const ReadRun many = read(log, sets, 10000);
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
        std::vector<std::uint64_t> u1, u2;
        std::vector<double> d1, d2;
        for (const auto* run : {&one, &many}) {
            // Signed values join the unsigned list through a cast; -1 becomes 2^64 - 1 on both
            // sides, so equality still holds.
            auto& u = run == &one ? u1 : u2;
            auto& d = run == &one ? d1 : d2;
            for (const auto& batch : run->batches) {
                const auto& rows = batch.p[p];
                // Values are laid out row by row, so batch borders leave no trace. Column by
                // column, two rows in one batch would give a1 a2 b1 b2, but a1 b1 a2 b2 in two
                // batches.
                for (std::size_t r = 0; r < rows.rows; ++r) {
                    for (std::size_t c = 0; c < rows.names.size(); ++c) {
                        if (rows.types[c] == NETFEAT_U64)
                            u.push_back(rows.u[c][r]);
                        else if (rows.types[c] == NETFEAT_F64)
                            d.push_back(rows.d[c][r]);
                        else
                            u.push_back(static_cast<std::uint64_t>(rows.i[c][r]));
                    }
                }
            }
        }
        // Guards against two empty runs comparing equal, for each protocol.
        EXPECT_FALSE(u1.empty()) << p;
        EXPECT_EQ(u1, u2) << p;
        EXPECT_EQ(d1, d2) << p;
    }
}

TEST(ReaderFeatures, SettingsOutsideTheirBoundsAreRefused) {
    netfeat_reader* r = netfeat_reader_new();
    // A mask must pick at least one set, so 0 is refused, as is 8, the bit 1u << 3.
    EXPECT_EQ(netfeat_reader_set_feature_sets(r, 0), -1);
    EXPECT_EQ(netfeat_reader_set_feature_sets(r, 8), -1);
    const std::uint32_t bad[] = {90};
    EXPECT_EQ(netfeat_reader_set_context(r, bad, 1, 120), -1);
    EXPECT_NE(std::string(netfeat_reader_error(r)).find("90"), std::string::npos);
    EXPECT_EQ(netfeat_reader_set_context(r, nullptr, 0, 120), -1);
    const std::uint32_t good[] = {300};
    // The refused calls above leave the reader usable, so the same one now accepts a window of
    // 300.
    EXPECT_EQ(netfeat_reader_set_context(r, good, 1, 60), 0);
    EXPECT_EQ(netfeat_reader_set_feature_sets(r, 1u << NETFEAT_SET_CONTEXT), 0);
    // One added event is stamped an hour before those ahead of it and counts as late; the other
    // has no timestamp and counts as untimed.
    const std::string log = std::string(kLog) +
                            R"({"timestamp":"2021-06-06T09:00:00+0000","event_type":"dns",)"
                            R"("src_ip":"10.0.0.3","dns":{"rrname":"x"}})"
                            "\n"
                            R"({"event_type":"dns","src_ip":"10.0.0.3","dns":{}})"
                            "\n";
    ASSERT_EQ(netfeat_reader_add_memory(r, log.data(), log.size(), 0, nullptr), 0);
    const netfeat_batch* b = nullptr;
    ASSERT_EQ(netfeat_reader_next(r, &b), 1);
    // The window length is part of the column name, so 300 takes the place of the 60 seen with the
    // default settings.
    EXPECT_STREQ(netfeat_batch_column_name(b, NETFEAT_DNS, 0), "ctx.src_flows_300s");
    // The counters are read only after every batch has been taken, since the late and untimed
    // events stand at the end of the log.
    while (netfeat_reader_next(r, &b) == 1) {
    }
    EXPECT_EQ(netfeat_reader_late_events(r), 1u);
    EXPECT_EQ(netfeat_reader_untimed_events(r), 1u);
    // Rewinding starts the count of late events afresh, so a second pass does not add to the
    // first.
    EXPECT_EQ(netfeat_reader_rewind(r), 0);
    EXPECT_EQ(netfeat_reader_late_events(r), 0u);
    netfeat_reader_free(r);
}

}  // namespace
