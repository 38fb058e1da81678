// Counting distinct texts (source addresses) exactly, whole, in memory that
// does not grow with the log: past a fixed number of texts (or bytes of
// them) the set held is written out, deduplicated, to temporary files, one
// per hash partition, and emptied. At the end each partition is read back in
// pieces and counted by a counter of its own, which splits it again (with
// another hash) should it hold more than fits. (No library at hand counts
// distinct values exactly out of core, and a sketch would only estimate.)
//
// Memory: at most `memory_entries` texts and `memory_bytes` bytes of text
// (or the one text, if longer) held at once, plus, per level of partitions in use, 64
// write buffers of 16 KiB and one read piece of 1 MiB (or the longest text).
// A text repeated costs nothing once held: the files grow with the texts
// that were not held when they came, never with repeats of one held.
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
    explicit DistinctCounter(std::size_t memory_entries = 32768,
                             std::size_t memory_bytes = std::size_t{16} << 20);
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

    // What the counting cost: texts written to the temporary files, and the
    // most texts held in memory at once (by this counter or one of its
    // partitions').
    struct Usage {
        std::uint64_t spilled = 0;
        std::size_t most_held = 0;
    };
    const Usage& usage() const { return usage_; }

  private:
    static constexpr std::size_t kPartitions = 64;
    DistinctCounter(std::size_t memory_entries, std::size_t memory_bytes, unsigned level);
    std::size_t partition_of(std::string_view text) const;
    void spill();
    void flush(std::size_t partition);
    void count_partition(int fd, Totals& totals);
    static void count(const std::unordered_map<std::string, unsigned>& set, Totals& totals);

    std::size_t limit_;
    std::size_t byte_limit_;
    unsigned level_;  // 0, or how many partitionings this counter's texts went through
    std::unordered_map<std::string, unsigned> set_;
    std::size_t held_bytes_ = 0;
    Usage usage_;
    // Spilled: a file and a write buffer per partition, each record 8 bytes
    // of length, 1 byte of mask, the text.
    std::vector<int> files_;
    std::vector<std::string> buffers_;
};

}  // namespace nfcli
