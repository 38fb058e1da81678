// The command's exact count of distinct addresses, in memory and spilled to
// partition files, against a plain set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "cli/distinct.h"

using nfcli::DistinctCounter;

namespace {

// The counts a plain map gives for the same (text, mask) pairs.
DistinctCounter::Totals reference(const std::vector<std::pair<std::string, unsigned>>& adds) {
    std::map<std::string, unsigned> set;
    for (const auto& [text, mask] : adds)
        set[text] |= mask;
    DistinctCounter::Totals t;
    t.all = set.size();
    for (const auto& entry : set)
        for (std::size_t g = 0; g < t.per_group.size(); ++g)
            t.per_group[g] += (entry.second >> g) & 1u;
    return t;
}

void expect_counts(DistinctCounter& counter,
                   const std::vector<std::pair<std::string, unsigned>>& adds) {
    for (const auto& [text, mask] : adds)
        counter.add(text, mask);
    const DistinctCounter::Totals want = reference(adds);
    const DistinctCounter::Totals got = counter.finish();
    EXPECT_EQ(got.all, want.all);
    EXPECT_EQ(got.per_group, want.per_group);
}

}  // namespace

// Exact counts whether the texts stay in memory, spill once, or spill so
// much that each partition is split again; masks meet across spills.
TEST(DistinctCounter, CountsLikeASetAtEveryMemoryLimit) {
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, unsigned>> adds;
    for (int i = 0; i < 40000; ++i) {
        const std::uint64_t n = rng() % 15000;
        adds.emplace_back("10." + std::to_string(n % 256) + "." + std::to_string(n / 256),
                          1u << (rng() % 8));
    }
    adds.emplace_back("", 1);  // an empty text is one more
    for (const std::size_t entries :
         {std::size_t{1} << 20, std::size_t{4096}, std::size_t{50}, std::size_t{8}}) {
        SCOPED_TRACE(entries);
        DistinctCounter counter(entries);
        expect_counts(counter, adds);
        if (entries < 15000) {
            EXPECT_GT(counter.usage().spilled, 0u);
        }
    }
}

// Texts are counted whole: long ones that share their first 64 KiB stay apart,
// in memory, spilled, and past the byte limit.
TEST(DistinctCounter, LongTextsAreCountedWhole) {
    const std::string head(70000, 'a');
    std::vector<std::pair<std::string, unsigned>> adds = {{head + "1", 1},
                                                          {head + "2", 2},
                                                          {head + "1", 4},
                                                          {std::string(3 << 20, 'b'), 1},
                                                          {std::string(3 << 20, 'b') + "c", 1},
                                                          {"10.0.0.1", 1}};
    struct Case {
        std::size_t entries, bytes;
    };
    for (const Case c : {Case{32768, std::size_t{16} << 20}, Case{2, std::size_t{16} << 20},
                         Case{32768, 1000}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.bytes) + " bytes");
        DistinctCounter counter(c.entries, c.bytes);
        expect_counts(counter, adds);
    }
}

// Repeats of an address held in memory cost nothing, however many; and a
// partition holding more than fits is read back and split again, so that
// no more than the limit of texts is ever held.
TEST(DistinctCounter, MemoryDoesNotGrowWithRepeatsOrPartitions) {
    std::vector<std::pair<std::string, unsigned>> adds;
    for (int i = 0; i < 20000; ++i)
        adds.emplace_back("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
    for (int i = 0; i < 200000; ++i)
        adds.emplace_back(i % 2 == 0 ? "10.0.0.1" : "192.168.0.7", 2);
    DistinctCounter counter(256);
    expect_counts(counter, adds);
    // Each of the 20 000 distinct texts is written once or, at a deeper
    // level, once more; the repeats are not written at all.
    EXPECT_LE(counter.usage().spilled, 2u * 20000 + 2 * 256);
    EXPECT_LE(counter.usage().most_held, 256u);
}
