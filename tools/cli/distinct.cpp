#include "distinct.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common.h"
#include "tempfile.h"

namespace nfcli {

namespace {

constexpr std::size_t kBuffer = 16 * 1024;
// Longer texts are cut: no address comes near it.
constexpr std::size_t kMaxText = 0xFFFF;

}  // namespace

DistinctCounter::DistinctCounter(std::size_t memory_entries)
    : limit_(memory_entries == 0 ? 1 : memory_entries) {}

DistinctCounter::~DistinctCounter() {
    for (int fd : files_)
        ::close(fd);
}

void DistinctCounter::add(std::string_view text, unsigned mask) {
    text = text.substr(0, kMaxText);
    if (files_.empty()) {
        const auto found = set_.find(std::string(text));
        if (found != set_.end()) {
            found->second |= mask;
            return;
        }
        set_.emplace(std::string(text), mask);
        if (set_.size() >= limit_)
            spill();
        return;
    }
    const std::size_t partition = std::hash<std::string_view>{}(text) % kPartitions;
    std::string& buffer = buffers_[partition];
    buffer += static_cast<char>(text.size() & 0xFF);
    buffer += static_cast<char>(text.size() >> 8);
    buffer += static_cast<char>(mask);
    buffer.append(text);
    if (buffer.size() >= kBuffer)
        flush(partition);
}

void DistinctCounter::spill() {
    files_.resize(kPartitions, -1);
    buffers_.resize(kPartitions);
    for (int& fd : files_)
        fd = TempFile::anonymous().release_fd();
    std::unordered_map<std::string, unsigned> held;
    held.swap(set_);
    for (const auto& [text, mask] : held)
        add(text, mask);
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
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    buffer.clear();
}

void DistinctCounter::count(const std::unordered_map<std::string, unsigned>& set,
                            Totals& totals) const {
    totals.all += set.size();
    for (const auto& entry : set)
        for (std::size_t g = 0; g < totals.per_group.size(); ++g)
            totals.per_group[g] += (entry.second >> g) & 1u;
}

DistinctCounter::Totals DistinctCounter::finish() {
    Totals totals;
    if (files_.empty()) {
        count(set_, totals);
        set_.clear();
        return totals;
    }
    std::unordered_map<std::string, unsigned> set;
    std::string data;
    for (std::size_t partition = 0; partition < kPartitions; ++partition) {
        flush(partition);
        const int fd = files_[partition];
        const off_t size = ::lseek(fd, 0, SEEK_END);
        data.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n =
                ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Fatal(std::string("cannot read a temporary file: ") +
                            (n < 0 ? std::strerror(errno) : "it ends early"));
            got += static_cast<std::size_t>(n);
        }
        set.clear();
        for (std::size_t at = 0; at + 3 <= data.size();) {
            const std::size_t len =
                static_cast<unsigned char>(data[at]) |
                static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
            const unsigned mask = static_cast<unsigned char>(data[at + 2]);
            set[data.substr(at + 3, len)] |= mask;
            at += 3 + len;
        }
        count(set, totals);
        ::close(fd);
        files_[partition] = -1;
    }
    files_.clear();
    buffers_.clear();
    return totals;
}

}  // namespace nfcli
