// Reading of the fast paths: event lists split into batches and parsed with
// simdjson's DOM front end, duplicate-safe member lookup, and the exact
// path's reading rules for simdjson values.
//
// A fast path never decides a failure: whenever something is not certain
// (a parse error, a type the exact path would reject, an unusual shape) it
// declines and the exact path runs from the start. Nothing here throws on
// content; memory exhaustion raises std::bad_alloc.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "netfeat.h"

namespace netfeat::fast {

namespace dom = simdjson::dom;

// Target size of one parsed batch of events. The parser's buffers cost about
// 14 bytes per byte of the largest batch, so a batch of this size keeps a
// call's working memory near 2 MB whatever the size of the event list.
inline constexpr std::size_t kBatchBytes = 128 * 1024;

// Parses standalone JSON texts into reusable padded buffers, so that the
// parser's and the buffers' capacity follow the largest text parsed.
class BatchParser {
  public:
    // `max_depth`: the deepest nesting the parsed texts may have; a text
    // deeper than that fails to parse.
    explicit BatchParser(std::size_t max_depth = NETFEAT_MAX_DEPTH) : max_depth_(max_depth) {}

    // Parses `size` bytes copied from `text`, wrapped in `prefix` and
    // `suffix` (0 for none). False on any parse error.
    bool parse(const char* text, std::size_t size, dom::element& root, char prefix = 0,
               char suffix = 0);

    // A parser allocated for another depth is allocated again.
    void set_max_depth(std::size_t max_depth);
    // The largest text it holds without allocating again.
    std::size_t capacity() const { return buffer_capacity_; }

  private:
    dom::parser parser_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_capacity_ = 0;
    std::size_t parser_capacity_ = 0;
    std::size_t max_depth_;
};

// The calling thread's parser for the duration of one call. A thread keeps
// one parser between calls when its buffers are small (about 3.5 MB at
// most): a fresh parser costs a small batch of events more than its parse,
// in allocation and first touches of memory. The parser keeps nothing that
// a call could see (each parse starts afresh), no other thread reaches it,
// and no call runs inside another on the same thread; a parser that grew
// beyond the bound is released when the call ends.
class ParserLease {
  public:
    explicit ParserLease(std::size_t max_depth = NETFEAT_MAX_DEPTH);
    ~ParserLease();
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;
    BatchParser& operator*() { return *parser_; }

  private:
    std::unique_ptr<BatchParser> parser_;
};

// The elements of one JSON array, occupying the bytes [open, close] of a
// text (open at its '[', close at its ']'), delivered batch by batch as
// arrays of consecutive elements. Batches are cut only between an element
// ending with '}' and one starting with '{'; every batch is validated in full
// as the array "[batch]", so the batches are valid exactly when the whole
// array is, whatever the bytes look like between the cut points.
class ArrayBatches {
  public:
    ArrayBatches(const char* text, std::size_t open, std::size_t close, BatchParser& parser)
        : text_(text), length_(close), cursor_(open + 1), close_(close), parser_(parser) {}
    // An array whose end is not known yet: it is found by the same scan
    // that finds the cut points, within the first `length` bytes of the text.
    struct EndUnknown {
        std::size_t length;
    };
    ArrayBatches(const char* text, std::size_t open, EndUnknown end, BatchParser& parser)
        : text_(text), length_(end.length), cursor_(open + 1), close_(kUnknown), parser_(parser) {}

    // The next batch; false at the end or on failure (see failed()).
    bool next(dom::array& batch);
    bool failed() const { return failed_; }
    // The offset of the array's ']' once next() has returned false without
    // a failure.
    std::size_t close() const { return close_; }

  private:
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    std::size_t find_cut(std::size_t from);

    const char* text_;
    std::size_t length_;  // where the array ends at the latest
    std::size_t cursor_;
    std::size_t close_;
    BatchParser& parser_;
    bool failed_ = false;
    bool done_ = false;
    bool cut_ = false;  // the last batch ended at a ',' of the array
};

inline bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The bounds of a text that is one JSON array with only whitespace around it
// (no byte-order mark): sets open and close to its brackets' offsets. False
// for anything else; the array's content is not checked here.
bool whole_text_array(const char* text, std::size_t length, std::size_t& open, std::size_t& close);

// The offset just past the JSON value starting at `pos` (a string, an array
// or an object; anything else ends before the next ',', ']', '}' or
// whitespace), or npos when the text ends first. Does not validate.
std::size_t value_end(const char* text, std::size_t length, std::size_t pos);

// The value of the LAST member of each of the names, as the exact path's
// documents keep it; found[i] is false when the name is absent.
inline void last_members(dom::object object, const std::string_view* names, std::size_t count,
                         dom::element* values, bool* found) {
    for (std::size_t i = 0; i < count; ++i)
        found[i] = false;
    for (dom::key_value_pair member : object) {
        const std::string_view key = member.key;
        for (std::size_t i = 0; i < count; ++i) {
            // The length and the first and last bytes decide most comparisons
            // without a call.
            if (key.size() == names[i].size() &&
                (key.empty() || (key[0] == names[i][0] && key.back() == names[i].back())) &&
                key == names[i]) {
                values[i] = member.value;
                found[i] = true;
                break;
            }
        }
    }
}
template <std::size_t N>
void last_members(dom::object object, const std::string_view (&names)[N], dom::element (&values)[N],
                  bool (&found)[N]) {
    last_members(object, names, N, values, found);
}

// The number of elements of an array (the parsed size saturates at 2^24-1).
inline std::size_t array_size(dom::array array) {
    std::size_t n = array.size();
    if (n == 0xFFFFFF) {
        n = 0;
        for (dom::element e : array) {
            (void)e;
            ++n;
        }
    }
    return n;
}

// A counter as the exact path reads it: true with the value for a
// non-negative integer of up to 64 bits, false for anything else.
inline bool counter_value(dom::element value, std::uint64_t& out) {
    switch (value.type()) {
        case dom::element_type::UINT64:
            out = value.get_uint64().value_unsafe();
            return true;
        case dom::element_type::INT64: {
            const std::int64_t v = value.get_int64().value_unsafe();
            out = static_cast<std::uint64_t>(v);
            return v >= 0;
        }
        default:
            return false;
    }
}

// The low 32 bits of an integer element as a two's-complement number.
inline std::int32_t low_32_bits(dom::element value) {
    const std::uint64_t bits = value.type() == dom::element_type::UINT64
                                   ? value.get_uint64().value_unsafe()
                                   : static_cast<std::uint64_t>(value.get_int64().value_unsafe());
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// The text length rule of field_text_length for one present member.
std::size_t field_text_length(dom::element value);

// Visits every event of an event list text that is one JSON array with only
// whitespace around it, batch by batch with a parser leased for the call;
// visit(element) returns false to decline. False when the text is no such
// array, a batch fails to parse, or `visit` declined.
template <class Visit>
bool for_each_event(const char* events, Visit&& visit) {
    std::size_t open, close;
    if (!whole_text_array(events, std::strlen(events), open, close))
        return false;
    ParserLease parser;
    ArrayBatches batches(events, open, close, *parser);
    dom::array batch;
    while (batches.next(batch)) {
        for (dom::element element : batch) {
            if (!visit(element))
                return false;
        }
    }
    return !batches.failed();
}

}  // namespace netfeat::fast
