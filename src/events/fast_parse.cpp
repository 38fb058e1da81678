#include "events/fast_parse.h"

#include "events/accessors.h"
#include "events/fast_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "events/document.h"
#include "netfeat.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace netfeat::fast {

namespace {

constexpr std::size_t kGrowthStep = 64 * 1024;

// simdjson picks its kernel for this machine on first use, and allocates
// while doing so inside a function that cannot report failure. Picking it
// when the library is loaded means no call can run out of memory there.
[[maybe_unused]] const bool kKernelPicked = !simdjson::get_active_implementation()->name().empty();

std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// Bit i set where byte i of the 64-byte block, with the bits `set` set,
// equals c. ('[' | 0x20 is '{' and ']' | 0x20 is '}': one mask finds both
// brackets of a kind.)
inline std::uint64_t equal_mask(const char* block, char c, char set = 0) {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    const __m128i bits_set = _mm_set1_epi8(set);
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_or_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), bits_set);
        const auto bits =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle)));
        mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<std::uint64_t>((block[i] | set) == c) << i;
    return mask;
#endif
}

// Bits of the characters that follow an odd run of backslashes, i.e. the
// escaped characters; `carry` says whether the previous block ended in the
// middle of an escape, and is updated for the next block.
inline std::uint64_t escaped_characters(std::uint64_t backslash, std::uint64_t& carry) {
    backslash &= ~carry;
    const std::uint64_t follows_escape = backslash << 1 | carry;
    constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
    const std::uint64_t odd_sequence_starts = backslash & ~kEvenBits & ~follows_escape;
    std::uint64_t sequences_starting_on_even_bits;
    carry = __builtin_add_overflow(odd_sequence_starts, backslash, &sequences_starting_on_even_bits)
                ? 1
                : 0;
    const std::uint64_t invert_mask = sequences_starting_on_even_bits << 1;
    return (kEvenBits ^ invert_mask) & follows_escape;
}

// Running XOR from the lowest bit: bit i is the parity of bits 0..i.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Calls on_bracket(offset, opens) for every bracket outside strings from
// `pos` on, in order, until it returns true; returns that bracket's offset,
// or npos when the text ends first. `pos` must be outside any string.
template <class OnBracket>
std::size_t scan_brackets(const char* text, std::size_t length, std::size_t pos,
                          OnBracket&& on_bracket) {
    std::uint64_t escape_carry = 0;
    std::uint64_t in_string_carry = 0;
    char tail[64];
    for (std::size_t block = pos; block < length; block += 64) {
        const char* bytes = text + block;
        if (length - block < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, bytes, length - block);
            bytes = tail;
        }
        const std::uint64_t escaped = escaped_characters(equal_mask(bytes, '\\'), escape_carry);
        const std::uint64_t quotes = equal_mask(bytes, '"') & ~escaped;
        const std::uint64_t in_string = prefix_xor(quotes) ^ in_string_carry;
        in_string_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
        const std::uint64_t opens = equal_mask(bytes, '{', 0x20) & ~in_string;
        const std::uint64_t closes = equal_mask(bytes, '}', 0x20) & ~in_string;
        std::uint64_t brackets = opens | closes;
        while (brackets != 0) {
            const int i = __builtin_ctzll(brackets);
            const std::size_t offset = block + static_cast<std::size_t>(i);
            if (on_bracket(offset, ((opens >> i) & 1) != 0))
                return offset;
            brackets &= brackets - 1;
        }
    }
    return std::string_view::npos;
}

// Offset just past the bracket that closes the one at `pos`, or npos.
std::size_t matching_close(const char* text, std::size_t length, std::size_t pos) {
    std::size_t depth = 0;
    const std::size_t close = scan_brackets(text, length, pos, [&](std::size_t, bool opens) {
        if (opens) {
            ++depth;
            return false;
        }
        return --depth == 0;
    });
    return close == std::string_view::npos ? close : close + 1;
}

}  // namespace

bool BatchParser::parse(const char* text, std::size_t size, dom::element& root, char prefix,
                        char suffix) {
    const std::size_t total = size + (prefix != 0 ? 1 : 0) + (suffix != 0 ? 1 : 0);
    if (total + simdjson::SIMDJSON_PADDING > buffer_capacity_) {
        const std::size_t capacity = round_up(total + simdjson::SIMDJSON_PADDING, kGrowthStep);
        buffer_.reset();
        buffer_capacity_ = 0;
        buffer_.reset(new char[capacity]);
        buffer_capacity_ = capacity;
    }
    char* p = buffer_.get();
    if (prefix != 0)
        *p++ = prefix;
    std::memcpy(p, text, size);
    p += size;
    if (suffix != 0)
        *p++ = suffix;
    std::memset(p, ' ', simdjson::SIMDJSON_PADDING);
    if (total > parser_capacity_) {
        const std::size_t capacity =
            round_up(std::max(total, parser_capacity_ + parser_capacity_ / 4), kGrowthStep);
        parser_capacity_ = 0;  // until the allocation succeeded
        const simdjson::error_code error = parser_.allocate(capacity, max_depth_);
        if (error == simdjson::MEMALLOC)
            throw std::bad_alloc();
        if (error != simdjson::SUCCESS)
            return false;
        parser_capacity_ = capacity;
    }
    const simdjson::error_code error = parser_.parse(buffer_.get(), total, false).get(root);
    if (error == simdjson::MEMALLOC)
        throw std::bad_alloc();
    return error == simdjson::SUCCESS;
}

void BatchParser::set_max_depth(std::size_t max_depth) {
    if (max_depth != max_depth_) {
        max_depth_ = max_depth;
        parser_capacity_ = 0;  // allocated again, for the new depth
    }
}

namespace {

// The parser a thread keeps between calls, when it is small enough.
thread_local std::unique_ptr<BatchParser> t_kept_parser;

// Parsers whose buffers are larger than this are not kept.
constexpr std::size_t kKeptCapacity = 2 * kBatchBytes;

}  // namespace

ParserLease::ParserLease(std::size_t max_depth) : parser_(std::move(t_kept_parser)) {
    if (parser_ == nullptr)
        parser_ = std::make_unique<BatchParser>(max_depth);
    else
        parser_->set_max_depth(max_depth);
}

ParserLease::~ParserLease() {
    if (parser_->capacity() <= kKeptCapacity && t_kept_parser == nullptr)
        t_kept_parser = std::move(parser_);
}

bool ArrayBatches::next(dom::array& batch) {
    if (failed_ || done_)
        return false;
    std::size_t start = cursor_;
    while (start < length_ && is_json_space(text_[start]))
        ++start;
    if (close_ == kUnknown && start < length_ && text_[start] == ']')
        close_ = start;
    if (start == close_) {
        // Nothing left: an empty array, or a ',' just before the ']'.
        failed_ = cut_;
        done_ = true;
        return false;
    }
    const std::size_t end = start < length_ ? find_cut(start) : kUnknown;
    dom::element root;
    if (end == kUnknown || !parser_.parse(text_ + cursor_, end - cursor_, root, '[', ']') ||
        root.type() != dom::element_type::ARRAY) {
        failed_ = true;
        return false;
    }
    batch = root.get_array().value_unsafe();
    cut_ = end != close_;
    done_ = !cut_;
    cursor_ = end + 1;
    return true;
}

// A cut is the ',' after the first element that ends with a closing bracket
// at least kBatchBytes after `from`; the end of the array when there is none.
// The scan that looks for it also finds the end of an array whose end is not
// known; kUnknown when the text ends first.
std::size_t ArrayBatches::find_cut(std::size_t from) {
    if (close_ != kUnknown && close_ - from <= kBatchBytes)
        return close_;
    const std::size_t wanted = from + kBatchBytes;
    std::size_t depth = 0;
    std::size_t cut = close_;
    scan_brackets(text_, length_, from, [&](std::size_t offset, bool opens) {
        if (opens) {
            ++depth;
            return false;
        }
        if (depth == 0) {
            // The array's own ']', or unbalanced: then the batch will not parse.
            if (close_ == kUnknown && text_[offset] == ']')
                close_ = cut = offset;
            return true;
        }
        if (--depth != 0 || offset < wanted)
            return false;
        std::size_t i = offset + 1;
        while (i < length_ && is_json_space(text_[i]))
            ++i;
        if (i < length_ && text_[i] == ',') {
            cut = i;
            return true;
        }
        return false;
    });
    return cut;
}

bool whole_text_array(const char* text, std::size_t length, std::size_t& open, std::size_t& close) {
    std::size_t first = 0;
    while (first < length && is_json_space(text[first]))
        ++first;
    std::size_t last = length;
    while (last > first && is_json_space(text[last - 1]))
        --last;
    if (first >= last || text[first] != '[' || text[last - 1] != ']' || last - first < 2)
        return false;
    open = first;
    close = last - 1;
    return true;
}

std::size_t value_end(const char* text, std::size_t length, std::size_t pos) {
    if (pos >= length)
        return std::string_view::npos;
    const char c = text[pos];
    if (c == '{' || c == '[')
        return matching_close(text, length, pos);
    if (c == '"') {
        for (std::size_t i = pos + 1; i < length; ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }
    std::size_t i = pos;
    while (i < length && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
           !is_json_space(text[i]))
        ++i;
    return i;
}

std::size_t field_text_length(dom::element value) {
    switch (value.type()) {
        case dom::element_type::NULL_VALUE:
            return 0;
        case dom::element_type::STRING:
            return value.get_string().value_unsafe().size();
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
            return decimal_length(low_32_bits(value));
        case dom::element_type::BOOL:
            return value.get_bool().value_unsafe() ? 4 : 5;
        default:
            return serialised_length(value);
    }
}

}  // namespace netfeat::fast
