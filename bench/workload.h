// What the harness measures: the exports, and the texts it feeds them.
#ifndef NETFEAT_BENCH_WORKLOAD_H
#define NETFEAT_BENCH_WORKLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace netfeat_bench {

enum class Export { flow, http, dns, tls, tag, summary };

const char* export_name(Export e);

// Bytes of zeros kept readable after every text, so the simdjson scan can
// read it in place (simdjson reads up to 64 bytes past the end).
constexpr std::size_t kPadding = 64;

// A NUL-terminated input text followed by kPadding zero bytes.
class Text {
  public:
    Text() = default;
    explicit Text(std::string content) : storage_(std::move(content)) {
        size_ = storage_.size();
        storage_.append(kPadding, '\0');
    }
    const char* c_str() const { return storage_.data(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return storage_.size(); }
    std::string_view view() const { return {storage_.data(), size_}; }
    bool empty() const { return size_ == 0; }

  private:
    std::string storage_;
    std::size_t size_ = 0;
};

// The arguments of one export call: the event text (a batch for the
// summary) and, for tag_anomalies_json, the label array.
struct Input {
    Text events;
    Text labels;
    std::uint64_t event_count = 0;
    std::size_t bytes() const { return events.size() + labels.size(); }
};

}  // namespace netfeat_bench

#endif
