// Counting distinct texts (source addresses) exactly, in memory that does
// not grow with the log: past a fixed number of texts the set is spilled
// to temporary files, one per hash partition, and each partition is counted
// on its own at the end. (No library at hand counts distinct values
// exactly out of core, and a sketch would only estimate.)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nfcli {

class DistinctCounter {
  public:
    // At most `memory_entries` texts are held in memory at once.
    explicit DistinctCounter(std::size_t memory_entries = 32768);
    ~DistinctCounter();
    DistinctCounter(const DistinctCounter&) = delete;
    DistinctCounter& operator=(const DistinctCounter&) = delete;

    // `text` was seen in the groups of `mask` (a bit per group, up to 8).
    void add(std::string_view text, unsigned mask);

    // The distinct texts in all, and those seen in each group.
    struct Totals {
        std::uint64_t all = 0;
        std::array<std::uint64_t, 8> per_group{};
    };
    // Counts everything (once; the counter is empty afterwards).
    Totals finish();

  private:
    static constexpr std::size_t kPartitions = 64;
    void spill();
    void flush(std::size_t partition);
    void count(const std::unordered_map<std::string, unsigned>& set, Totals& totals) const;

    std::size_t limit_;
    std::unordered_map<std::string, unsigned> set_;
    // Spilled: a file and a write buffer per partition, each record
    // 2 bytes of length, 1 byte of mask, the text.
    std::vector<int> files_;
    std::vector<std::string> buffers_;
};

}  // namespace nfcli
