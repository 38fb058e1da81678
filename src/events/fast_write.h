// Writing of the fast paths: text exactly as the exact path's serialiser
// writes it, sized first and then written into the result buffer.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "events/document.h"

namespace netfeat::fast {

namespace dom = simdjson::dom;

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

}  // namespace netfeat::fast
