// The routing scan for lines whose events go to the library, which parses
// them fully anyway: it proves only that the line is one balanced unit, an
// object whose strings and brackets close exactly at its last byte, and
// reads the routing members. Whether the unit is valid JSON is then the
// library's verdict (a batch it rejects has its lines checked one by one).
//
// The unit guarantee is what keeps rows and events paired: a line such as
// {"a":1},{"b":2} or one that leaves a string open would otherwise merge
// with its neighbours into a different number of array elements.
//
// The scan gives up (and the caller falls back to the full check) on a line
// with a control byte, and on an escape in a member it reads. Unescaped
// quotes open and close strings, so the strings of a block are a prefix XOR
// of its unescaped quotes, as in simdjson's first stage. The block loop is built for
// SSE2, AVX2 and AVX-512BW (the last two with PCLMULQDQ for the prefix
// XOR), and the best one the processor has is used.
#include <immintrin.h>

#include <cstring>

#include "scan.h"

namespace nfcli {

namespace {

struct Masks {
    std::uint64_t quote, open, close, colon, backslash, control;  // control: a byte below 0x20
};

// Bit i set when an odd number of the bits 0..i of `x` are set.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The bytes that a backslash escapes, given the block's backslashes.
// `carry` is 1 when the last byte of the previous block was an escaping
// backslash, and is set for the next block. Backslashes are few, so they
// are simply walked in order.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
    std::uint64_t escaped = carry;
    backslash &= ~carry;  // an escaped backslash escapes nothing
    carry = 0;
    while (backslash != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctzll(backslash));
        if (bit == 63) {
            carry = 1;
            break;
        }
        const std::uint64_t next = std::uint64_t{2} << bit;
        escaped |= next;
        backslash &= ~next;          // the escaped byte, even a backslash, escapes nothing
        backslash &= backslash - 1;  // done with this one
    }
    return escaped;
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint64_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bytes of a short text as a little-endian number, as load8 and load4
// read them.
template <std::size_t N>
constexpr std::uint64_t pack(const char (&text)[N]) {
    std::uint64_t v = 0;
    for (std::size_t i = N - 1; i > 0; --i)
        v = v << 8 | static_cast<unsigned char>(text[i - 1]);
    return v;
}

// The 64 bytes at `p` to read: the line's own, or its last `left` bytes
// padded with spaces in `tail`.
inline const char* whole_block(const char* p, std::size_t left, char (&tail)[64]) {
    if (left >= 64)
        return p;
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p, left);
    return tail;
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The state of one line's scan; the block loop drives it.
struct Scan {
    const char* line;
    std::size_t size;
    LineFacts& facts;
    bool want_flow;
    int depth = 0;
    int flow_depth = 0;    // depth of the members of the top-level flow object, 0 outside it
    bool escapes = false;  // a backslash met so far

    // Inlined into each block loop: a call there costs more than the work.
    __attribute__((always_inline)) inline bool member(std::size_t colon);
    bool name_at(std::size_t close, std::string_view& name) const;
    void other_value(Role role) {
        no_fact(facts, role);
        if (role == Role::flow)
            flow_depth = 0;
    }
};

// A member whose ':' is at `colon`, at the top level or in the flow object:
// its name decides whether the value is read.
inline bool Scan::member(std::size_t colon) {
    std::size_t end = colon;
    while (end > 0 && is_space(line[end - 1]))
        --end;
    if (end == 0 || line[end - 1] != '"')
        return false;
    const std::size_t q = end - 1;  // the name's closing quote
    Role role = Role::none;
    if (!escapes && q >= 11) {
        // No backslash so far on the line, so the quote before the name's
        // closing one opens it: the bytes up to the closing quote tell the
        // name. The common case, read with two loads.
        const std::uint64_t w = load8(line + q - 7);
        if (depth == 1) {
            if (w == pack("nt_type\"") && load4(line + q - 11) == pack("\"eve"))
                role = Role::event_type;
            else if (w == pack("\"src_ip\""))
                role = Role::src_ip;
            else if (w >> 24 == pack("\"dns\""))
                role = Role::dns;
            else if (w >> 16 == pack("\"flow\""))
                role = Role::flow;
        } else if (want_flow) {
            if (w >> 8 == pack("\"state\""))
                role = Role::state;
            else if (w == pack("\"reason\""))
                role = Role::reason;
        }
    } else {
        std::string_view name;
        if (!name_at(q, name))
            return false;
        role = role_of(name, depth == 1, want_flow);
    }
    if (role == Role::none)
        return true;
    std::size_t v = colon + 1;
    while (v < size && is_space(line[v]))
        ++v;
    if (v >= size)
        return false;
    if (line[v] == '"') {
        const void* close = std::memchr(line + v + 1, '"', size - v - 1);
        if (close == nullptr)
            return false;
        const std::string_view text(
            line + v + 1,
            static_cast<std::size_t>(static_cast<const char*>(close) - (line + v + 1)));
        if (text.find('\\') != std::string_view::npos)
            return false;  // an escaped text: the full check reads it
        text_fact(facts, role, text);
    } else {
        other_value(role);
        if (line[v] == '{' && role == Role::dns)
            facts.dns_object = true;
        else if (line[v] == '{' && role == Role::flow)
            flow_depth = depth + 1;  // its members are one level down
    }
    return true;
}

// The name whose closing quote is at `close`, back to its opening quote;
// false for a name with an escape, which may spell one of the names read
// differently (the full check decides then).
bool Scan::name_at(std::size_t close, std::string_view& name) const {
    std::size_t open = close;
    while (open > 0 && line[open - 1] != '"') {
        if (line[open - 1] == '\\')
            return false;
        --open;
    }
    if (open == 0 || (open >= 2 && line[open - 2] == '\\'))
        return false;
    name = std::string_view(line + open, close - open);
    return true;
}

namespace sse2 {

#define NF_TARGET

inline std::uint64_t bits(__m128i a, __m128i b, __m128i c, __m128i d) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(a))) |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(b))) << 16 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c))) << 32 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(d))) << 48;
}

inline Masks classify(const char* p, std::size_t left) {
    char tail[64];
    p = whole_block(p, left, tail);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lower = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i control = _mm_set1_epi8(0x1F);
    __m128i q[4], o[4], c[4], n[4], b[4], x[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i folded = _mm_or_si128(v, lower);
        q[k] = _mm_cmpeq_epi8(v, quote);
        o[k] = _mm_cmpeq_epi8(folded, open);
        c[k] = _mm_cmpeq_epi8(folded, close);
        n[k] = _mm_cmpeq_epi8(v, colon);
        b[k] = _mm_cmpeq_epi8(v, backslash);
        x[k] = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
    }
    return {bits(q[0], q[1], q[2], q[3]), bits(o[0], o[1], o[2], o[3]),
            bits(c[0], c[1], c[2], c[3]), bits(n[0], n[1], n[2], n[3]),
            bits(b[0], b[1], b[2], b[3]), bits(x[0], x[1], x[2], x[3])};
}

inline std::uint64_t strings_of(std::uint64_t quotes) {
    return prefix_xor(quotes);
}

#include "quick_scan_blocks.inc"
#undef NF_TARGET

}  // namespace sse2

namespace avx2 {

#define NF_TARGET __attribute__((target("avx2,pclmul")))

NF_TARGET inline std::uint64_t bits(__m256i lo, __m256i hi) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

NF_TARGET inline Masks classify(const char* p, std::size_t left) {
    char tail[64];
    p = whole_block(p, left, tail);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lower = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    const __m256i control = _mm256_set1_epi8(0x1F);
    __m256i q[2], o[2], c[2], n[2], b[2], x[2];
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i folded = _mm256_or_si256(v, lower);
        q[k] = _mm256_cmpeq_epi8(v, quote);
        o[k] = _mm256_cmpeq_epi8(folded, open);
        c[k] = _mm256_cmpeq_epi8(folded, close);
        n[k] = _mm256_cmpeq_epi8(v, colon);
        b[k] = _mm256_cmpeq_epi8(v, backslash);
        x[k] = _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v);
    }
    return {bits(q[0], q[1]), bits(o[0], o[1]), bits(c[0], c[1]),
            bits(n[0], n[1]), bits(b[0], b[1]), bits(x[0], x[1])};
}

// The prefix XOR in one carry-less multiplication by all ones.
NF_TARGET inline std::uint64_t strings_of(std::uint64_t quotes) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

#include "quick_scan_blocks.inc"
#undef NF_TARGET

}  // namespace avx2

namespace avx512 {

#define NF_TARGET __attribute__((target("avx512f,avx512bw,pclmul")))

NF_TARGET inline Masks classify(const char* p, std::size_t left) {
    // A masked load reads none of the bytes past the line.
    const __mmask64 valid = left < 64 ? (__mmask64{1} << left) - 1 : ~__mmask64{0};
    const __m512i v = _mm512_maskz_loadu_epi8(valid, p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    Masks m;
    m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    m.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
    m.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
    m.colon = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':'));
    m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    m.control = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F)) & valid;
    return m;
}

// The prefix XOR in one carry-less multiplication by all ones.
NF_TARGET inline std::uint64_t strings_of(std::uint64_t quotes) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

#include "quick_scan_blocks.inc"
#undef NF_TARGET

}  // namespace avx512

using BlockLoop = bool (*)(Scan&);

BlockLoop loop_for(ScanLevel level) {
    switch (level) {
        case ScanLevel::avx512:
            return avx512::scan_blocks;
        case ScanLevel::avx2:
            return avx2::scan_blocks;
        case ScanLevel::sse2:
            break;
    }
    return sse2::scan_blocks;
}

bool scan_with(BlockLoop loop, std::string_view line, LineFacts& facts, bool want_flow_texts) {
    facts.clear();
    if (line.size() < 2 || line.front() != '{' || line.back() != '}')
        return false;
    Scan s{line.data(), line.size(), facts, want_flow_texts};
    return loop(s);
}

}  // namespace

bool scan_level_supported(ScanLevel level) {
    switch (level) {
        case ScanLevel::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("pclmul");
        case ScanLevel::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
        case ScanLevel::sse2:
            break;
    }
    return true;
}

bool quick_scan(std::string_view line, LineFacts& facts, bool want_flow_texts) {
    static const BlockLoop loop = scan_level_supported(ScanLevel::avx512) ? avx512::scan_blocks
                                  : scan_level_supported(ScanLevel::avx2) ? avx2::scan_blocks
                                                                          : sse2::scan_blocks;
    return scan_with(loop, line, facts, want_flow_texts);
}

bool quick_scan_at(ScanLevel level, std::string_view line, LineFacts& facts, bool want_flow_texts) {
    return scan_with(loop_for(level), line, facts, want_flow_texts);
}

}  // namespace nfcli
