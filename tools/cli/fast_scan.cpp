// The fast path of LineScanner: a hand-written check of the JSON grammar
// that also notes the routing members, several times faster than a general
// parser. It answers "certainly one valid JSON object" or "not sure"; a
// line it is not sure about goes through the full parser, which gives the
// verdict and the reason. So a gap here costs speed, never a wrong verdict
// (and a line the library still rejects is checked again when reported).
#include <emmintrin.h>

#include <cstring>

#include "scan.h"

namespace nfcli {

namespace {

// Tells object() whether its keys are worth looking up: `top` for the outermost object of the
// line, `flow` for an object held by a member with the flow role, `none` for other objects, whose
// keys are checked for grammar alone.
enum class Ctx : std::uint8_t { none, top, flow };

// Gives -1 for a character that is no hex digit. hex4() needs that to refuse an escape; decode()
// leaves the test out because its text has already passed through hex4().
int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The lead byte carries the high bits and each later byte six more. U+20AC takes the three-byte
// branch: 0xE0|0x02, 0x80|0x02, 0x80|0x2C, so E2 82 AC. A surrogate must not arrive here: decode()
// joins pairs first, and escape() has refused lone halves.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a string already checked by the scanner (escapes resolved).
std::string decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // No bounds test is needed: escape() accepts a backslash only when its whole sequence is
        // present.
        const char e = raw[++i];
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                for (int k = 1; k <= 4; ++k)
                    cp = cp * 16 + static_cast<unsigned>(hex(raw[i + k]));
                // `i` moves from the 'u' to the last digit. The second half of a pair then has its
                // backslash at i+1, its 'u' at i+2 and its digits at i+3 to i+6; the loop's own
                // ++i steps past the final digit.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    for (int k = 3; k <= 6; ++k)
                        low = low * 16 + static_cast<unsigned>(hex(raw[i + k]));
                    i += 6;
                    // Each half gives ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low half
                    // adds 0x200, and with 0x10000 the sum is U+1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:  // " \ /
                out += e;
        }
    }
    return out;
}

// Recursive descent over one shared cursor. A parsing method that succeeds leaves `p_` just past
// what it recognised; one that fails returns false, which unwinds the whole scan, so the cursor is
// not restored and an instance serves for one run.
class FastScanner {
  public:
    FastScanner(std::string_view line, LineFacts& facts, bool want_flow)
        : p_(line.data()), end_(line.data() + line.size()), facts_(facts), want_flow_(want_flow) {}

    // Accepts one object with nothing but white space around it. Members are noted while scanning,
    // so a false result may come after some calls on `facts_` have been made.
    bool run() {
        ws();
        if (p_ == end_ || *p_ != '{')
            return false;
        if (!object(1, Ctx::top))
            return false;
        ws();
        return p_ == end_;
    }

  private:
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    // Expects `p_` on the opening brace. The outermost object has depth 1, and the limit also
    // bounds the recursion, since each nested container adds a call through value().
    bool object(int depth, Ctx ctx) {
        if (depth > kMaxLineDepth)
            return false;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            // Also refuses a trailing comma: after `{"a":1,` the next byte must open a key, so a
            // closing brace here fails.
            if (p_ >= end_ || *p_ != '"')
                return false;
            std::string_view key;
            bool escaped = false;
            if (!string(key, escaped))
                return false;
            ws();
            if (p_ >= end_ || *p_ != ':')
                return false;
            ++p_;
            ws();
            Role role = Role::none;
            if (ctx != Ctx::none)
                role = role_of(escaped ? std::string_view(decode(key)) : key, ctx == Ctx::top,
                               want_flow_);
            if (!value(depth, role))
                return false;
            const After next = after_element('}');
            if (next != After::more)
                return next == After::closed;
        }
    }

    enum class After { more, closed, bad };

    // After an element of a container: a comma (more follow), the
    // container's closing bracket, or a fault.
    After after_element(char closer) {
        // White space is skipped after the comma as well, because object() and value() test the
        // byte at `p_` directly.
        ws();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            ws();
            return After::more;
        }
        if (p_ < end_ && *p_ == closer) {
            ++p_;
            return After::closed;
        }
        return After::bad;
    }

    bool array(int depth) {
        if (depth > kMaxLineDepth)
            return false;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            // Elements carry no role, so strings inside an array are not noted, even when the
            // array belongs to a member that has one. After a comma a `]` reaches number() and
            // fails there, which refuses `[1,]`.
            if (!value(depth, Role::none))
                return false;
            const After next = after_element(']');
            if (next != After::more)
                return next == After::closed;
        }
    }

    // A value inside a container at `depth`.
    bool value(int depth, Role role) {
        if (p_ >= end_)
            return false;
        switch (*p_) {
            case '"': {
                std::string_view raw;
                bool escaped = false;
                if (!string(raw, escaped))
                    return false;
                // A text is noted once its closing quote has been found, whereas the other kinds
                // are reported before their content is checked.
                if (role != Role::none)
                    text_value(role, raw, escaped);
                return true;
            }
            case '{':
                other_value(role);
                if (role == Role::dns)
                    facts_.dns_object = true;
                // Only the flow role opens a context in which keys are looked up again; other
                // nested objects skip the lookup and the decoding.
                return object(depth + 1, role == Role::flow ? Ctx::flow : Ctx::none);
            case '[':
                other_value(role);
                return array(depth + 1);
            case 't':
                other_value(role);
                return literal("true", 4);
            case 'f':
                other_value(role);
                return literal("false", 5);
            case 'n':
                other_value(role);
                return literal("null", 4);
            default:
                other_value(role);
                return number();
        }
    }

    void text_value(Role role, std::string_view raw, bool escaped) {
        if (escaped)
            text_fact(facts_, role, decode(raw));
        else
            text_fact(facts_, role, raw);
    }

    void other_value(Role role) { no_fact(facts_, role); }

    // Compares the length first so that memcmp stays inside the line. What follows the word is
    // left to the caller: in `truex` the `x` is neither comma nor closer, so after_element()
    // reports a fault.
    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    bool digits(std::size_t& count) {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        count = static_cast<std::size_t>(p_ - start);
        return count > 0;
    }

    bool number() {
        if (*p_ == '-')
            ++p_;
        std::size_t n = 0;
        // A leading zero ends the integer part. In `012` the scan stops at the 1, which
        // after_element() then refuses, as JSON allows no leading zeros.
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!digits(n) || n > 300) {
            return false;  // not a number, or one that may not fit a double
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits(n))
                return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (!digits(n) || n > 2)
                return false;  // large exponents are left to the full parser
        }
        return true;
    }

    // A string, `p_` on its opening quote. `raw` gets the text between the
    // quotes, escapes unresolved.
    bool string(std::string_view& raw, bool& escaped) {
        ++p_;
        const char* start = p_;
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        for (;;) {
            // Skip plain ASCII 16 bytes at a time: stop at a quote, a
            // backslash, a control byte or a byte outside ASCII.
            while (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                // The comparison is signed, so bytes from 0x80 up count as negative and fall below
                // 0x20 too. One test thus finds both control bytes and non-ASCII ones.
                const __m128i special = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                    _mm_cmplt_epi8(v, space));
                const int mask = _mm_movemask_epi8(special);
                if (mask != 0) {
                    // Bit k of the mask stands for byte k, so the lowest set bit is the distance
                    // to the first special byte: a mask of 0x0120 moves `p_` by 5. The tests below
                    // then decide what that byte is.
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
            if (p_ >= end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape())
                    return false;
            } else if (c < 0x20) {
                return false;
            } else if (c >= 0x80) {
                if (!utf8())
                    return false;
            } else {
                // Reached for plain bytes in the last 15 or fewer of the line, where no block
                // fits.
                ++p_;
            }
        }
    }

    // Moves `p_` only when all four digits are good.
    bool hex4(unsigned& cp) {
        if (end_ - p_ < 4)
            return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(p_[k]);
            if (h < 0)
                return false;
            cp = cp * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // Starts on the backslash and ends after the whole escape. A surrogate pair is taken as one
    // unit, which is what lets decode() read the second half unchecked.
    bool escape() {
        ++p_;
        if (p_ >= end_)
            return false;
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++p_;
                return true;
            case 'u': {
                ++p_;
                unsigned cp;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return false;  // a low surrogate alone
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        return false;
                    p_ += 2;
                    unsigned low;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8() {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        const unsigned c = s[0];
        std::size_t n;
        // The permitted range of the second byte. It is narrowed below for four lead bytes; later
        // bytes use the full 0x80 to 0xBF.
        unsigned lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start an overlong form of an ASCII
        // character.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
            // encode a surrogate.
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
            // exceed U+10FFFF.
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        // The length is tested first, so the bytes after the lead are read only when the sequence
        // fits in the line.
        if (left < n || s[1] < lo || s[1] > hi)
            return false;
        for (std::size_t k = 2; k < n; ++k)
            if (s[k] < 0x80 || s[k] > 0xBF)
                return false;
        p_ += n;
        return true;
    }

    // Between steps `p_` never passes `end_`; the line has no terminator to rely on, hence the
    // bounds test before reads.
    const char* p_;
    const char* end_;
    LineFacts& facts_;
    bool want_flow_;
};

}  // namespace

bool fast_scan(std::string_view line, LineFacts& facts, bool want_flow_texts) {
    return FastScanner(line, facts, want_flow_texts).run();
}

}  // namespace nfcli
