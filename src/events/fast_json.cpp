/*
 * Splits the text of a JSON array into batches, parses them with simdjson and writes parsed values
 * back as canonical text. A ParserLease lends out the thread's kept BatchParser; ArrayBatches
 * picks the end of a batch with a bracket scan that does no parsing, then has the parser check
 * that piece as an array of its own. Parsed elements refer to the parser's memory, so a batch must
 * be used up before the next one is requested. CanonicalWriter sorts object members by name and
 * appends to a ByteBuffer, and ColumnShaper prepares key texts once for use in all rows. A batch
 * that does not parse gives false, while exhausted memory throws std::bad_alloc.
 */
#include "events/fast_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "boundary/frame.h"
#include "netfeat.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace netfeat::fast {

namespace {

// Buffer and parser capacities are multiples of this, so texts that grow by a few bytes do not
// reallocate each time.
constexpr std::size_t kGrowthStep = 64 * 1024;

// simdjson picks its kernel for this machine on first use, and allocates
// while doing so inside a function that cannot report failure. Picking it
// when the library is loaded means no call can run out of memory there.
[[maybe_unused]] const bool kKernelPicked = !simdjson::get_active_implementation()->name().empty();

// The smallest multiple of step that is not below n: 70000 with a step of 65536 gives 131072, and
// 65536 stays 65536.
std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// Bit i set where byte i of the 64-byte block equals c.
inline std::uint64_t equal_mask(const char* block, char c) {
#if defined(__SSE2__)
    // Each 16-byte comparison yields 16 mask bits, shifted into place by lane. The loads are
    // unaligned because a scan may start at any offset of the text.
    const __m128i needle = _mm_set1_epi8(c);
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const auto bits =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle)));
        mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<std::uint64_t>(block[i] == c) << i;
    return mask;
#endif
}

// Bits of the characters that follow an odd run of backslashes, i.e. the
// escaped characters; `carry` says whether the previous block ended in the
// middle of an escape, and is updated for the next block.
inline std::uint64_t escaped_characters(std::uint64_t backslash, std::uint64_t& carry) {
    // With the carry set, the first character is already escaped by the previous block, so a
    // backslash there cannot start an escape itself.
    backslash &= ~carry;
    const std::uint64_t follows_escape = backslash << 1 | carry;
    constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
    // Runs are told apart by whether they start on an even or an odd bit, since the parity of the
    // start decides which of the following bits are escaped. For two backslashes and a quote (bits
    // 0, 1, 2) the result is bit 1 alone: the second backslash is escaped and the quote still
    // counts as a real one.
    const std::uint64_t odd_sequence_starts = backslash & ~kEvenBits & ~follows_escape;
    std::uint64_t sequences_starting_on_even_bits;
    // Adding the start of a run to the run ripples through it. The sum overflows just when a run
    // starting on an odd bit reaches bit 63; such a run has odd length, so its escape falls on the
    // next block's first character.
    carry = __builtin_add_overflow(odd_sequence_starts, backslash, &sequences_starting_on_even_bits)
                ? 1
                : 0;
    const std::uint64_t invert_mask = sequences_starting_on_even_bits << 1;
    return (kEvenBits ^ invert_mask) & follows_escape;
}

// Running XOR from the lowest bit: bit i is the parity of bits 0..i.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    // Each step doubles the span already combined: 2, 4, 8 and so on up to 64 bits. With quotes at
    // bits 1 and 4 the result has bits 1 to 3 set, so an opening quote counts as inside the string
    // and its closing quote as outside.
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
    // Both carries start at zero because the scan begins outside a string; they are the only state
    // passed from block to block.
    std::uint64_t escape_carry = 0;
    std::uint64_t in_string_carry = 0;
    char tail[64];
    for (std::size_t block = pos; block < length; block += 64) {
        const char* bytes = text + block;
        // The last partial block is copied so that nothing past length is read. The blanks that
        // fill it are neither quotes, backslashes nor brackets.
        if (length - block < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, bytes, length - block);
            bytes = tail;
        }
        const std::uint64_t escaped = escaped_characters(equal_mask(bytes, '\\'), escape_carry);
        const std::uint64_t quotes = equal_mask(bytes, '"') & ~escaped;
        const std::uint64_t in_string = prefix_xor(quotes) ^ in_string_carry;
        // The arithmetic shift spreads bit 63 over the whole word: all ones when a string is still
        // open at the end of the block, which inverts the next block's mask.
        in_string_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
        const std::uint64_t opens = (equal_mask(bytes, '{') | equal_mask(bytes, '[')) & ~in_string;
        const std::uint64_t closes = (equal_mask(bytes, '}') | equal_mask(bytes, ']')) & ~in_string;
        std::uint64_t brackets = opens | closes;
        while (brackets != 0) {
            const int i = __builtin_ctzll(brackets);
            const std::size_t offset = block + static_cast<std::size_t>(i);
            if (on_bracket(offset, ((opens >> i) & 1) != 0))
                return offset;
            // Clears the lowest set bit, so the brackets are reported in ascending order.
            brackets &= brackets - 1;
        }
    }
    return std::string_view::npos;
}

// Offset just past the bracket that closes the one at `pos`, or npos.
std::size_t matching_close(const char* text, std::size_t length, std::size_t pos) {
    // The bracket at pos is reported first and raises depth to 1, so the decrement cannot go below
    // zero. Braces and square brackets are counted alike; a mismatched pair is left for the parser
    // to reject.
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

// Copies the text between the optional wrapping characters, pads it and parses the copy. Both
// buffers only grow, so later texts of similar size need no allocation. The element stored in root
// is valid until this parser parses again.
bool BatchParser::parse(const char* text, std::size_t size, dom::element& root, char prefix,
                        char suffix) {
    const std::size_t total = size + (prefix != 0 ? 1 : 0) + (suffix != 0 ? 1 : 0);
    if (total + simdjson::SIMDJSON_PADDING > buffer_capacity_) {
        const std::size_t capacity = round_up(total + simdjson::SIMDJSON_PADDING, kGrowthStep);
        // The old contents are not needed, so the old buffer is freed before the new one is
        // requested and the two never exist together. The capacity is zero meanwhile, so it stays
        // true if new throws.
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
    // simdjson may read up to SIMDJSON_PADDING bytes past the text. The false passed to parse
    // below tells it that this padding exists, so it makes no copy of its own.
    std::memset(p, ' ', simdjson::SIMDJSON_PADDING);
    if (total > parser_capacity_) {
        // Grows by at least a quarter to keep reallocations rare: from a capacity of 131072, a
        // text of 131100 bytes asks for 163840, rounded up to 196608.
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
    // Lack of memory must not look like malformed text, so it is thrown instead of returned as
    // false.
    if (error == simdjson::MEMALLOC)
        throw std::bad_alloc();
    return error == simdjson::SUCCESS;
}

void BatchParser::set_max_depth(std::size_t max_depth) {
    // Zero capacity makes the next parse call allocate with the new depth. The text buffer does
    // not depend on the depth and is kept.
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

// Moving from the thread's slot leaves it empty, so a second lease taken while this one lives
// would get a parser of its own.
ParserLease::ParserLease(std::size_t max_depth) : parser_(std::move(t_kept_parser)) {
    if (parser_ == nullptr)
        parser_ = std::make_unique<BatchParser>(max_depth);
    else
        parser_->set_max_depth(max_depth);
}

ParserLease::~ParserLease() {
    // A parser that is too large, or that finds the slot already filled, is destroyed with the
    // lease.
    if (parser_->capacity() <= kKeptCapacity && t_kept_parser == nullptr)
        t_kept_parser = std::move(parser_);
}

bool ArrayBatches::next(dom::array& batch) {
    // A cursor past close_ marks the end, so further calls keep returning false without touching
    // the text.
    if (failed_ || cursor_ > close_)
        return false;
    std::size_t start = cursor_;
    while (start < close_ && is_json_space(text_[start]))
        ++start;
    // The two cases differ in cut_: "[]" never set it and ends normally, while a trailing comma
    // follows a cut and is a failure.
    if (start == close_) {
        // Nothing left: an empty array, or a ',' just before the ']'.
        failed_ = cut_;
        cursor_ = close_ + 1;
        return false;
    }
    const std::size_t end = find_cut(start);
    dom::element root;
    // The added brackets make the piece a complete array, so simdjson checks the elements and the
    // commas between them.
    if (!parser_.parse(text_ + cursor_, end - cursor_, root, '[', ']') ||
        root.type() != dom::element_type::ARRAY) {
        failed_ = true;
        return false;
    }
    batch = root.get_array().value_unsafe();
    cut_ = end != close_;
    // Steps over the comma of the cut, or past close_ after the last batch.
    cursor_ = end + 1;
    return true;
}

// A cut is the ',' after the first element that ends with a closing bracket
// at least kBatchBytes after `from`; the end of the array when there is none.
std::size_t ArrayBatches::find_cut(std::size_t from) const {
    if (close_ - from <= kBatchBytes)
        return close_;
    // With elements of 50 KiB each, the closing brackets lie near 50, 100 and 150 KiB; the third
    // is the first one past 128 KiB, so the batch holds three elements.
    const std::size_t wanted = from + kBatchBytes;
    std::size_t depth = 0;
    std::size_t cut = close_;
    scan_brackets(text_, close_, from, [&](std::size_t offset, bool opens) {
        if (opens) {
            ++depth;
            return false;
        }
        if (depth == 0)  // unbalanced: whatever the cut, the batch will not parse
            return true;
        // A nonzero depth means the bracket closed something nested inside an element, where a cut
        // would split that element.
        if (--depth != 0 || offset < wanted)
            return false;
        std::size_t i = offset + 1;
        while (i < close_ && is_json_space(text_[i]))
            ++i;
        if (i < close_ && text_[i] == ',') {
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
    // Only the outer characters are tested, so "[1],[2]" passes here and fails later when its
    // batch is parsed. For two blanks, "[1]" and a blank, open is 2 and close is 4.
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
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }
    std::size_t i = pos;
    // A number or literal may run to the end of the text, in which case length is returned.
    while (i < length && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
           !is_json_space(text[i]))
        ++i;
    return i;
}

void ByteBuffer::reserve(std::size_t capacity) {
    if (capacity > capacity_)
        grow(capacity - size_);
}

void ByteBuffer::grow(std::size_t n) {
    // At least doubling keeps the total copying proportional to the final size. A large append can
    // exceed that: capacity 256, size 250 and n 300 give 550.
    const std::size_t capacity = std::max(capacity_ * 2, std::max(size_ + n, std::size_t{256}));
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0)
        std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

void double_text(double v, std::string_view& text, char (&buffer)[64]) {
    if (!std::isfinite(v)) {
        text = "null";
        return;
    }
    // The buffer size of the exact path's serialiser.
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
    // The result points into the caller's buffer and is valid only as long as that buffer.
    text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

std::vector<CanonicalWriter::Member>& CanonicalWriter::scratch(std::size_t depth) {
    // One vector per depth, reused by later objects at that depth so that their members need no
    // new allocation.
    if (scratch_.size() <= depth)
        scratch_.resize(depth + 1);
    return scratch_[depth];
}

void CanonicalWriter::object_with_flag(dom::object object, bool flag) {
    // Nested objects are written without a flag, so a member named "anomaly" deeper down keeps its
    // own value.
    write_object(object, 0, &flag);
}

// Recurses once per nesting level, so the depth limit of the parser that made the element also
// bounds the stack used here. Each value_unsafe call is covered by the type tested in its case.
void CanonicalWriter::write(dom::element e, std::size_t depth) {
    switch (e.type()) {
        case dom::element_type::OBJECT:
            write_object(e.get_object().value_unsafe(), depth, nullptr);
            return;
        case dom::element_type::ARRAY: {
            out_.push_back('[');
            bool first = true;
            const dom::array items = e.get_array().value_unsafe();
            for (dom::element item : items) {
                if (!first)
                    out_.push_back(',');
                first = false;
                write(item, depth + 1);
            }
            out_.push_back(']');
            return;
        }
        case dom::element_type::STRING:
            append_quoted(out_, e.get_string().value_unsafe());
            return;
        case dom::element_type::INT64:
            append_int(out_, e.get_int64().value_unsafe());
            return;
        case dom::element_type::UINT64:
            append_uint(out_, e.get_uint64().value_unsafe());
            return;
        case dom::element_type::DOUBLE:
            append_double(out_, e.get_double().value_unsafe());
            return;
        case dom::element_type::BOOL:
            if (e.get_bool().value_unsafe())
                out_.append("true", 4);
            else
                out_.append("false", 5);
            return;
        case dom::element_type::NULL_VALUE:
            out_.append("null", 4);
            return;
    }
}

// Collects the members, sorts them, then writes the survivors. With a true flag,
// {"z":1,"anomaly":0,"a":2} becomes {"a":2,"anomaly":true,"z":1}.
void CanonicalWriter::write_object(dom::object object, std::size_t depth, const bool* flag) {
    std::vector<Member>& members = scratch(depth);
    members.clear();
    std::size_t order = 0;
    for (dom::key_value_pair member : object) {
        if (flag != nullptr && member.key == "anomaly")
            continue;  // replaced by the flag below
        members.push_back(Member{member.key, member.value, order++});
    }
    // Byte order of the names; among equal names the last one wins.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // std::sort does not keep equal names in their order, so the recorded position decides,
        // and the last duplicate ends up last in its group.
        const int c = a.key.compare(b.key);
        return c < 0 || (c == 0 && a.order < b.order);
    });
    out_.push_back('{');
    bool first = true;
    bool flag_written = flag == nullptr;
    auto write_flag = [&] {
        if (!first)
            out_.push_back(',');
        first = false;
        out_.append(*flag ? "\"anomaly\":true" : "\"anomaly\":false");
        flag_written = true;
    };
    const std::size_t n = members.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && members[i + 1].key == members[i].key)
            continue;  // a later member of the same name wins
        // The first name above "anomaly" marks the flag's place in the byte order; no equal name
        // can occur, because those were dropped while collecting.
        if (!flag_written && members[i].key > std::string_view("anomaly"))
            write_flag();
        if (!first)
            out_.push_back(',');
        first = false;
        append_quoted(out_, members[i].key);
        out_.push_back(':');
        // The scratch vector of this depth stays valid while deeper levels
        // use their own.
        write(members[i].value, depth + 1);
    }
    // Reached with the flag pending when no name sorts after it, including for an empty object.
    if (!flag_written)
        write_flag();
    out_.push_back('}');
}

std::size_t serialised_length(dom::element value) {
    // The text is built in full and discarded, so the length agrees with what CanonicalWriter
    // writes, escapes included.
    ByteBuffer text;
    CanonicalWriter writer(text);
    writer.value(value);
    return text.size();
}

std::size_t field_text_length(dom::element value) {
    switch (value.type()) {
        case dom::element_type::NULL_VALUE:
            return 0;
        case dom::element_type::STRING:
            return value.get_string().value_unsafe().size();
        case dom::element_type::INT64:
        case dom::element_type::UINT64: {
            // Only the low 32 bits count: 4294967295 is read as -1 and has length 2. The 64-bit
            // variable lets -2147483648 be negated without overflow, giving length 11.
            std::int64_t v = low_32_bits(value);
            std::size_t length = 1;
            if (v < 0) {
                v = -v;
                ++length;
            }
            while (v >= 10) {
                v /= 10;
                ++length;
            }
            return length;
        }
        case dom::element_type::BOOL:
            return value.get_bool().value_unsafe() ? 4 : 5;
        default:
            return serialised_length(value);
    }
}

void read_column_list(const char* text, ColumnList& list) {
    list = ColumnList{};
    if (text == nullptr)
        return;
    list.given = true;
    const Document columns = parse_text(text);  // throws on malformed text: declined
    // Iterating a JSON value also accepts other shapes: an object yields its member values, a
    // single text yields itself and null yields nothing. For ["b","a","b"], elements is 3 while
    // names holds "a" and "b".
    for (const Json& name : *columns) {
        ++list.elements;
        if (name.is_string())
            list.names.insert(name.get_ref<const std::string&>());
        else
            list.all_strings = false;
    }
}

ColumnShaper::ColumnShaper(const ColumnList& list, const std::vector<std::string_view>& features)
    : null_row_(list.elements == 0) {
    bool first = true;
    for (const std::string& name : list.names) {
        Column column;
        if (!first)
            column.key_text.push_back(',');
        first = false;
        append_quoted(column.key_text, name);
        column.key_text.push_back(':');
        // The binary search needs features in ascending byte order. With features a and c and a
        // list naming c and x, c gets index 1 and x gets -1, which write_row writes as 0.
        const auto it = std::lower_bound(features.begin(), features.end(), std::string_view(name));
        column.feature =
            it != features.end() && *it == name ? static_cast<int>(it - features.begin()) : -1;
        columns_.push_back(std::move(column));
    }
}

}  // namespace netfeat::fast
