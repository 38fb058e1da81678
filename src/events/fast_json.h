// Reading helpers of the fast paths: event lists split into batches and
// parsed with simdjson's DOM front end, duplicate-safe member lookup, and
// writers that produce exactly the text the exact path's serialiser writes.
//
// A fast path never decides a failure: whenever something is not certain
// (a parse error, a type the exact path would reject, an unusual shape) it
// declines and the exact path runs from the start. Nothing here throws on
// content; memory exhaustion raises std::bad_alloc, which the dispatcher
// turns into a decline.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstring>

#include "boundary/dispatch.h"
#include "netfeat.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
        : text_(text), cursor_(open + 1), close_(close), parser_(parser) {}

    // The next batch; false at the end or on failure (see failed()).
    bool next(dom::array& batch);
    bool failed() const { return failed_; }

  private:
    std::size_t find_cut(std::size_t from) const;

    const char* text_;
    std::size_t cursor_;
    std::size_t close_;
    BatchParser& parser_;
    bool failed_ = false;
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
template <std::size_t N>
void last_members(dom::object object, const std::string_view (&names)[N], dom::element (&values)[N],
                  bool (&found)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        found[i] = false;
    for (dom::key_value_pair member : object) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key == names[i]) {
                values[i] = member.value;
                found[i] = true;
                break;
            }
        }
    }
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

// Number of decimal digits of v.
inline std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    for (std::uint64_t limit = 10; v >= limit; limit *= 10) {
        ++n;
        if (n == 20)
            break;  // 10^19 <= v: 20 digits
    }
    return n;
}

// Two sinks for the same writing code: the first counts the bytes of the
// text, the second writes it into a block of exactly that size.
struct SizeSink {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view s) { size += s.size(); }
    void uint(std::uint64_t v) { size += decimal_digits(v); }
    void int64(std::int64_t v) {
        size += v < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(v))
                      : decimal_digits(static_cast<std::uint64_t>(v));
    }
};

struct BlockSink {
    char* p;
    void put(char c) { *p++ = c; }
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void uint(std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
    void int64(std::int64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
};

struct StringSink {
    std::string& text;
    void put(char c) { text.push_back(c); }
    void put(std::string_view s) { text.append(s.data(), s.size()); }
    void uint(std::uint64_t v) {
        char digits[20];
        text.append(digits,
                    static_cast<std::size_t>(std::to_chars(digits, digits + 20, v).ptr - digits));
    }
    void int64(std::int64_t v) {
        char digits[20];
        text.append(digits,
                    static_cast<std::size_t>(std::to_chars(digits, digits + 20, v).ptr - digits));
    }
};

// Runs `emit` on a SizeSink, allocates the result buffer of exactly that
// size, and runs it again on a BlockSink writing into it.
template <class Emit>
void write_exact(FastOutput& out, Emit&& emit) {
    SizeSink size;
    emit(size);
    char* block = out.allocate_block(size.size);
    if (block == nullptr)
        return;  // status 2
    BlockSink sink{block};
    emit(sink);
    *sink.p = '\0';
}

// A growing text with the std::string members the writers below use, but
// without std::string's per-call overhead on short appends.
class ByteBuffer {
  public:
    void reserve(std::size_t capacity);
    void push_back(char c) {
        if (size_ == capacity_)
            grow(1);
        data_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        if (capacity_ - size_ < n)
            grow(n);
        char* p = data_.get() + size_;
        if (n <= 16) {
            for (std::size_t i = 0; i < n; ++i)
                p[i] = s[i];
        } else {
            std::memcpy(p, s, n);
        }
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return std::string_view(data_.get(), size_); }

  private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Writers of the exact path's serialised forms, into a std::string or a
// ByteBuffer.
template <class Out>
void append_uint(Out& out, std::uint64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

template <class Out>
void append_int(Out& out, std::int64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Any double: shortest round-trip form, ".0" for integral values, exponent
// notation outside [1e-4, 1e15), null when not finite.
void double_text(double v, std::string_view& text, char (&buffer)[64]);
template <class Out>
void append_double(Out& out, double v) {
    char buffer[64];
    std::string_view text;
    double_text(v, text, buffer);
    out.append(text.data(), text.size());
}

// 0: written as it is; otherwise the character after the backslash, or 'u'
// for a \u00XX escape.
struct EscapeTable {
    char code[256];
    constexpr EscapeTable() : code() {
        for (int i = 0; i < 0x20; ++i)
            code[i] = 'u';
        code[0x08] = 'b';
        code[0x09] = 't';
        code[0x0A] = 'n';
        code[0x0C] = 'f';
        code[0x0D] = 'r';
        code[static_cast<unsigned char>('"')] = '"';
        code[static_cast<unsigned char>('\\')] = '\\';
    }
};
inline constexpr EscapeTable kEscapes;

// A string with quotes, escaping '"', '\\' and control characters only.
template <class Out>
void append_quoted(Out& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    while (p != end) {
        const char code = kEscapes.code[static_cast<unsigned char>(*p)];
        if (code == 0) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (code == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(*p);
            const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escape, 6);
        } else {
            const char escape[2] = {'\\', code};
            out.append(escape, 2);
        }
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

// Serialises a parsed value as the exact path's dump() writes the document
// it parses from the same text: object members in ascending byte order of
// their names with the last of duplicate names winning, at every depth.
class CanonicalWriter {
  public:
    explicit CanonicalWriter(ByteBuffer& out) : out_(out) {}
    void value(dom::element e) { write(e, 0); }
    // An object with the member "anomaly" set to `flag` (replacing any
    // member of that name).
    void object_with_flag(dom::object object, bool flag);

  private:
    struct Member {
        std::string_view key;
        dom::element value;
        std::size_t order;
    };
    void write(dom::element e, std::size_t depth);
    void write_object(dom::object object, std::size_t depth, const bool* flag);
    std::vector<Member>& scratch(std::size_t depth);

    ByteBuffer& out_;
    std::deque<std::vector<Member>> scratch_;  // references stay valid as it grows
};

// Length of the compact serialisation of a value, as the exact path's
// field_text_length measures booleans, doubles, arrays and objects.
std::size_t serialised_length(dom::element value);

// The text length rule of field_text_length for one present member.
std::size_t field_text_length(dom::element value);

// An optional column list, read with the exact path's own parser so that
// its walking order and element types are those of the exact path.
struct ColumnList {
    bool given = false;           // a column list text was passed
    bool all_strings = true;      // every listed element is a string
    std::size_t elements = 0;     // number of elements walked
    std::set<std::string> names;  // the distinct string elements
};

// Throws when the column text does not parse (the exact path fails then).
void read_column_list(const char* text, ColumnList& list);

// Writes one feature row reshaped to a column list as apply_column_list
// does: `names` and `values` are the row's features in ascending name order
// with their value texts; listed names the row lacks get the integer 0; a
// list naming nothing gives null.
class ColumnShaper {
  public:
    ColumnShaper(const ColumnList& list, const std::vector<std::string_view>& features);
    // Writes the shaped row; value(sink, i) writes the value of feature i.
    template <class Sink, class Value>
    void write_row(Sink& sink, Value&& value) const {
        if (null_row_) {
            sink.put("null");
            return;
        }
        sink.put('{');
        for (const Column& column : columns_) {
            sink.put(column.key_text);
            if (column.feature < 0)
                sink.put('0');
            else
                value(sink, static_cast<std::size_t>(column.feature));
        }
        sink.put('}');
    }

  private:
    struct Column {
        std::string key_text;  // "\"name\":" with the separator before it
        int feature;           // index into the features, -1 for the added 0
    };
    std::vector<Column> columns_;
    bool null_row_;
};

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

// Writes the output array of an extractor whose rows hold a fixed set of
// features: `names` in ascending byte order, `keys[i]` the text before the
// value of feature i in an unshaped row ("{\"name\":" for the first,
// ",\"name\":" after it), and value(sink, row, i) writing that value. With
// a column list, every row is shaped by it. False, with nothing written,
// when there are rows and the list names something that is not a string
// (the exact path fails then).
template <class Rows, class Value>
bool write_feature_rows(FastOutput& out, const Rows& rows, const char* columns,
                        const std::vector<std::string_view>& names, const std::string_view* keys,
                        Value&& value) {
    ColumnList list;
    read_column_list(columns, list);
    if (!rows.empty() && !list.all_strings)
        return false;
    const ColumnShaper shaper(list, names);
    write_exact(out, [&](auto& sink) {
        sink.put('[');
        bool first = true;
        for (const auto& row : rows) {
            if (!first)
                sink.put(',');
            first = false;
            if (list.given) {
                shaper.write_row(sink, [&](auto& s, std::size_t i) { value(s, row, i); });
                continue;
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                sink.put(keys[i]);
                value(sink, row, i);
            }
            sink.put('}');
        }
        sink.put(']');
    });
    return true;
}

}  // namespace netfeat::fast
