/*
 * Keeps a map from each text to its group mask and, when a new text would pass a limit, empties
 * the map into 64 partition files chosen by hash. The same text may be written by several spills,
 * but its copies share a partition, so finish() can count the partitions one by one and add the
 * totals up. count_partition() feeds each file to a nested counter one level deeper, which merges
 * those copies and may spill in turn. A non-empty files_ is the sign that counting must go through
 * the files. Calls to add() come first, then one finish().
 */
#include "distinct.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common.h"
#include "tempfile.h"

namespace nfcli {

namespace {

constexpr std::size_t kBuffer = 16 * 1024;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::size_t kHeader = 9;  // 8 bytes of length, 1 of mask
// Partitions split again at most this often: deeper, only texts of one
// 64-bit hash would be left together, and they are counted in memory.
constexpr unsigned kMaxLevel = 8;

// The finaliser of splitmix64: each level's partitions draw on other bits.
std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

DistinctCounter::DistinctCounter(std::size_t memory_entries, std::size_t memory_bytes)
    : DistinctCounter(memory_entries, memory_bytes, 0) {}

DistinctCounter::DistinctCounter(std::size_t memory_entries, std::size_t memory_bytes,
                                 unsigned level)
    : limit_(std::max<std::size_t>(memory_entries, 1)),
      byte_limit_(std::max<std::size_t>(memory_bytes, 1)),
      level_(level) {}

DistinctCounter::~DistinctCounter() {
    // Files are still open here when the counter is dropped before finish() is done, for instance
    // by an exception; -1 marks those not opened yet or closed already.
    for (int fd : files_)
        if (fd >= 0)
            ::close(fd);
}

std::size_t DistinctCounter::partition_of(std::string_view text) const {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    // Adding another multiple of the constant per level changes the partition choice. With the
    // same choice, all the texts of one partition would land together again at the next level and
    // splitting would gain nothing.
    return static_cast<std::size_t>(mixed(h + 0x9E3779B97F4A7C15ull * (level_ + 1)) % kPartitions);
}

void DistinctCounter::add(std::string_view text, unsigned mask) {
    const auto found = set_.find(std::string(text));
    if (found != set_.end()) {
        // A text seen with mask 1 and later with mask 4 stays one entry, with mask 5.
        found->second |= mask;
        return;
    }
    // A new text that would not fit first makes room: a counter that never
    // holds more than fits never writes anything.
    if (!set_.empty() && (set_.size() >= limit_ || held_bytes_ + text.size() > byte_limit_) &&
        level_ < kMaxLevel)
        spill();
    // Also reached with a limit passed: by a single text longer than the byte limit in an empty
    // set, and at kMaxLevel, where the set just grows.
    set_.emplace(std::string(text), mask);
    held_bytes_ += text.size();
    usage_.most_held = std::max(usage_.most_held, set_.size());
}

// Writes the set held, one record per text, to the partitions' files, and
// empties it.
void DistinctCounter::spill() {
    if (files_.empty()) {
        // All start at -1 so that, if opening one file throws, the destructor closes just those
        // opened before it.
        files_.resize(kPartitions, -1);
        buffers_.resize(kPartitions);
        for (int& fd : files_)
            fd = TempFile::anonymous().release_fd();
    }
    for (const auto& [text, mask] : set_) {
        const std::size_t partition = partition_of(text);
        std::string& buffer = buffers_[partition];
        std::uint64_t size = text.size();
        // Low byte first: a length of 300 is written as 44, 1 and six zero bytes.
        // count_partition() reads it back from the high end.
        for (int i = 0; i < 8; ++i, size >>= 8)
            buffer += static_cast<char>(size & 0xFF);
        buffer += static_cast<char>(mask);
        buffer.append(text);
        if (buffer.size() >= kBuffer)
            flush(partition);
    }
    usage_.spilled += set_.size();
    // The swap gives the table's memory back, which clear() need not do.
    std::unordered_map<std::string, unsigned>().swap(set_);
    held_bytes_ = 0;
}

void DistinctCounter::flush(std::size_t partition) {
    std::string& buffer = buffers_[partition];
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        const ssize_t n = ::write(files_[partition], p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Fatal(std::string("cannot write a temporary file: ") + std::strerror(errno));
        // A write may take just part of the buffer, so the rest is tried again from where it
        // stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    buffer.clear();
}

void DistinctCounter::count(const std::unordered_map<std::string, unsigned>& set, Totals& totals) {
    // A text with mask 5 adds one to the total and one to each of groups 0 and 2, so the groups
    // can sum to more than the total.
    totals.all += set.size();
    for (const auto& entry : set)
        for (std::size_t g = 0; g < totals.per_group.size(); ++g)
            totals.per_group[g] += (entry.second >> g) & 1u;
}

// Reads one partition back, a piece at a time, into a counter of its own.
void DistinctCounter::count_partition(int fd, Totals& totals) {
    DistinctCounter part(limit_, byte_limit_, level_ + 1);
    std::string piece;
    std::size_t have = 0;  // bytes of `piece` not yet taken
    off_t offset = 0;
    bool at_end = false;
    while (!at_end || have > 0) {
        // The records complete in the piece.
        std::size_t at = 0;
        while (have - at >= kHeader) {
            std::uint64_t size = 0;
            for (int i = 7; i >= 0; --i)
                size =
                    size << 8 | static_cast<unsigned char>(piece[at + static_cast<std::size_t>(i)]);
            // The record goes on past the bytes read so far and waits for the next read.
            // Subtracting cannot wrap, as a whole header is known to be there.
            if (have - at - kHeader < size)
                break;
            part.add(std::string_view(piece.data() + at + kHeader, static_cast<std::size_t>(size)),
                     static_cast<unsigned char>(piece[at + 8]));
            at += kHeader + static_cast<std::size_t>(size);
        }
        std::memmove(piece.data(), piece.data() + at, have - at);
        have -= at;
        if (at_end) {
            if (have > 0)
                throw Fatal("cannot read a temporary file: it ends early");
            break;
        }
        // Room for the next piece, or for the whole of a record longer than one.
        std::size_t want = kPiece;
        // What is left is less than one record, so a buffer that holds the whole record has free
        // room. Without it pread() would be asked for 0 bytes and its 0 taken for the end of the
        // file.
        if (have >= kHeader) {
            std::uint64_t size = 0;
            for (int i = 7; i >= 0; --i)
                size = size << 8 | static_cast<unsigned char>(piece[static_cast<std::size_t>(i)]);
            want = std::max<std::size_t>(want, kHeader + static_cast<std::size_t>(size));
        }
        if (piece.size() < want)
            piece.resize(want);
        const ssize_t n = ::pread(fd, piece.data() + have, piece.size() - have, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Fatal(std::string("cannot read a temporary file: ") + std::strerror(errno));
        if (n == 0)
            at_end = true;
        have += static_cast<std::size_t>(n);
        offset += n;
    }
    // Freed before the nested finish(), which may go down further levels that each need a piece of
    // their own.
    std::string().swap(piece);
    const Totals counted = part.finish();
    totals.all += counted.all;
    for (std::size_t g = 0; g < totals.per_group.size(); ++g)
        totals.per_group[g] += counted.per_group[g];
    usage_.spilled += part.usage_.spilled;
    usage_.most_held = std::max(usage_.most_held, part.usage_.most_held);
}

DistinctCounter::Totals DistinctCounter::finish() {
    Totals totals;
    if (files_.empty()) {
        count(set_, totals);
        std::unordered_map<std::string, unsigned>().swap(set_);
        held_bytes_ = 0;
        return totals;
    }
    // What is still held may repeat texts spilled earlier, so it has to meet them in the files;
    // counting it here would count them twice.
    if (!set_.empty())
        spill();
    for (std::size_t partition = 0; partition < kPartitions; ++partition)
        flush(partition);
    // Freed before the nested counters allocate write buffers of their own.
    std::vector<std::string>().swap(buffers_);
    for (std::size_t partition = 0; partition < kPartitions; ++partition) {
        count_partition(files_[partition], totals);
        ::close(files_[partition]);
        files_[partition] = -1;
    }
    files_.clear();
    return totals;
}

}  // namespace nfcli
