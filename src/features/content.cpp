// The content tables and their rules: pure functions of member values.
#include "features/content.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "events/fast_parse.h"
#include "features/domain.h"
#include "features/event_time.h"
#include "features/letter_pairs.h"

namespace netfeat::features {

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;
using R = ContentRule;

// ---------------------------------------------------------------- tables

constexpr ContentFeature kFlow[] = {
    {"flow.duration_s", "flow", "start", R::seconds_between, "end"},
    {"flow.age_excess_s", "flow", "age", R::age_excess, nullptr},
    {"flow.bytes_per_pkt_toserver", "flow", "bytes_toserver", R::per_unit, "pkts_toserver"},
    {"flow.bytes_per_pkt_toclient", "flow", "bytes_toclient", R::per_unit, "pkts_toclient"},
    {"flow.bytes_ratio", "flow", "bytes_toserver", R::ratio, "bytes_toclient"},
    {"flow.dest_port", "", "dest_port", R::counter, nullptr},
    {"flow.dest_port_class", "", "dest_port", R::port_class, nullptr},
    {"flow.tcp_syn", "tcp", "syn", R::flag, nullptr},
    {"flow.tcp_ack", "tcp", "ack", R::flag, nullptr},
    {"flow.tcp_rst", "tcp", "rst", R::flag, nullptr},
    {"flow.tcp_fin", "tcp", "fin", R::flag, nullptr},
};

// A feature's place in its table is its cell in the row, because content_row writes row[f] for
// features[f]; moving a line moves that value for whoever reads the row. Six rules here read the
// same "url" member, and the plan looks it up just once per event.
constexpr ContentFeature kHttp[] = {
    {"http.query_len", "http", "url", R::query_length, nullptr},
    {"http.path_depth", "http", "url", R::path_depth, nullptr},
    {"http.dotdot_count", "http", "url", R::dotdot_count, nullptr},
    {"http.percent_escapes", "http", "url", R::percent_escapes, nullptr},
    {"http.injection_marks", "http", "url", R::injection_marks, nullptr},
    {"http.url_entropy", "http", "url", R::entropy, nullptr},
    {"http.user_agent_tokens", "http", "http_user_agent", R::tokens, nullptr},
    {"http.user_agent_symbol_share", "http", "http_user_agent", R::symbol_share, nullptr},
    {"http.user_agent_versionless", "http", "http_user_agent", R::versionless, nullptr},
    {"http.status_class", "http", "status", R::status_class, nullptr},
    {"http.length", "http", "length", R::counter, nullptr},
    {"http.hostname_is_ip", "http", "hostname", R::ip_literal, nullptr},
};

// The "ttl" of dns.min_ttl is not a member of the "dns" section like other second members:
// evaluate looks it up in each element of the "answers" array. The ten rules on "rrname" share one
// lookup, and the domain_label ones also share the label kept by domain_label_of.
constexpr ContentFeature kDns[] = {
    {"dns.rrname_labels", "dns", "rrname", R::labels, nullptr},
    {"dns.rrname_longest_label", "dns", "rrname", R::longest_label, nullptr},
    {"dns.rrname_entropy", "dns", "rrname", R::entropy, nullptr},
    {"dns.rrname_digit_share", "dns", "rrname", R::digit_share, nullptr},
    {"dns.rrname_consonant_run", "dns", "rrname", R::consonant_run, nullptr},
    {"dns.domain_label_len", "dns", "rrname", R::domain_label_len, nullptr},
    {"dns.domain_label_vowel_share", "dns", "rrname", R::domain_label_vowel_share, nullptr},
    {"dns.domain_label_consonant_run", "dns", "rrname", R::domain_label_consonant_run, nullptr},
    {"dns.domain_label_entropy", "dns", "rrname", R::domain_label_entropy, nullptr},
    {"dns.domain_label_cross_entropy", "dns", "rrname", R::domain_label_cross_entropy, nullptr},
    {"dns.opcode", "dns", "opcode", R::dns_opcode, nullptr},
    {"dns.rcode", "dns", "rcode", R::dns_rcode, nullptr},
    {"dns.rrtype", "dns", "rrtype", R::dns_rrtype, nullptr},
    {"dns.min_ttl", "dns", "answers", R::min_ttl, "ttl"},
};

// "ja3.string" is a path: the plan looks up "ja3" in the section and then "string" inside that
// object. tls.expired_at style rules need the event as well, since tls.cert_expired compares
// "notafter" with the event's own "timestamp" and not with the clock of the machine.
constexpr ContentFeature kTls[] = {
    {"tls.ja3_string_len", "tls", "ja3.string", R::text_length, nullptr},
    {"tls.ja3_ciphers", "tls", "ja3.string", R::ja3_ciphers, nullptr},
    {"tls.ja3s_present", "tls", "ja3s", R::present, nullptr},
    {"tls.sni_labels", "tls", "sni", R::labels, nullptr},
    {"tls.sni_entropy", "tls", "sni", R::entropy, nullptr},
    {"tls.subject_len", "tls", "subject", R::text_length, nullptr},
    {"tls.issuer_len", "tls", "issuerdn", R::text_length, nullptr},
    {"tls.self_signed", "tls", "subject", R::same_text, "issuerdn"},
    {"tls.version", "tls", "version", R::tls_version, nullptr},
    {"tls.cert_days", "tls", "notbefore", R::days_between, "notafter"},
    {"tls.cert_expired", "tls", "notafter", R::expired_at, nullptr},
};

// plan_of finds a table's plan by its position in this array, and the array of plans takes its
// size from here, so a new protocol needs one more line and no other count to change.
constexpr ContentTable kTables[] = {
    {"flow", kFlow, sizeof kFlow / sizeof kFlow[0]},
    {"http", kHttp, sizeof kHttp / sizeof kHttp[0]},
    {"dns", kDns, sizeof kDns / sizeof kDns[0]},
    {"tls", kTls, sizeof kTls / sizeof kTls[0]},
};

// ---------------------------------------------------------------- texts

bool is_digit(char c) {
    // Plain ASCII ranges, unlike std::isdigit, do not depend on the locale and are defined for a
    // negative char, which a byte of a UTF-8 sequence can be.
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so callers test for
// >= 0 before they use the value.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
char lower(char c) {
    // Folds ASCII capitals only; bytes of other alphabets come back unchanged, so a comparison
    // through it stays exact for them.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "%XX" escapes resolved once; anything else kept as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    // Decoding never lengthens the text, so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "%2" at the end or a "%zz" is copied
        // as it stands. What an escape produces is not read again in the same pass: "%2541"
        // becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Double encoding ("%252e") is a usual way past a filter that decodes once.
// Kept for the text last asked about, as two rules of one URL read it; a
// text without '%' is its own decoding.
std::string_view decoded_twice(std::string_view text) {
    // The returned view points either into the caller's text or into this thread's buffer. In the
    // second case it holds only until the next call on this thread with another text that has a
    // '%', so callers finish with it before they ask again.
    if (text.find('%') == std::string_view::npos)
        return text;
    thread_local std::string last_text, decoded;
    thread_local bool known = false;
    if (!known || text != last_text) {
        // The text is copied, not kept as a view, because its memory may hold another event by the
        // next call; comparing contents then still tells the two apart.
        last_text.assign(text);
        // For "%252e" the first pass gives "%2e" and the second gives ".", while a singly encoded
        // "%2e" is already "." after the first and passes the second unchanged.
        decoded = percent_decoded(percent_decoded(text));
        known = true;
    }
    return decoded;
}

// Drops the one dot that ends a fully qualified name, so "example.com." and "example.com" give the
// same label counts and lengths. A second final dot stays.
std::string_view without_final_dot(std::string_view text) {
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

std::uint64_t labels(std::string_view text) {
    text = without_final_dot(text);
    if (text.empty())
        return 0;
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

// Length in bytes of the longest stretch between dots: "mail.example.com" gives 7. The maximum is
// taken at every byte, so the last label counts without a step after the loop.
std::uint64_t longest_label(std::string_view text) {
    text = without_final_dot(text);
    std::size_t longest = 0, run = 0;
    for (const char c : text) {
        run = c == '.' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// Shannon entropy of the bytes, in bits per byte: "aabb" has two values of probability 0.5 and
// gives 1.0, while a text of one repeated byte gives 0. The upper limit is 8, and a short text
// cannot pass log2 of its length.
double entropy(std::string_view text) {
    if (text.empty())
        return 0.0;
    // The bytes seen, as a bitmap walked in byte order: a name holds a few
    // dozen distinct bytes of 256, and the sum runs in the same order as
    // over every count.
    std::array<std::size_t, 256> counts;
    // The counts array is left uninitialised on purpose of speed: a count is valid only once its
    // bit is set here. The first sight of a byte must therefore store 1 and not increment, and the
    // sum below may read only counts whose bit is set.
    std::uint64_t seen[4] = {};
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const std::uint64_t bit = std::uint64_t{1} << (b & 63);
        if ((seen[b >> 6] & bit) == 0) {
            seen[b >> 6] |= bit;
            counts[b] = 1;
        } else {
            ++counts[b];
        }
    }
    const double n = static_cast<double>(text.size());
    double h = 0.0;
    for (int w = 0; w < 4; ++w) {
        // Clearing the lowest set bit each round visits the bytes in rising order. Floating-point
        // sums depend on their order, so a fixed order gives texts with the same byte counts
        // exactly the same result.
        for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
            const int b = w * 64 + __builtin_ctzll(bits);
            const double p = static_cast<double>(counts[static_cast<std::size_t>(b)]) / n;
            h -= p * std::log2(p);
        }
    }
    return h;
}

// An empty whole gives 0.0 instead of a division by zero, which covers empty texts and labels
// without a single letter.
double share(std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// y counts as a vowel: "rhythm" is not six consonants in a row.
bool is_vowel(char c) {
    const char l = lower(c);
    return l == 'a' || l == 'e' || l == 'i' || l == 'o' || l == 'u' || l == 'y';
}

// Anything that is not a consonant letter ends the run, including digits, dots and hyphens: in
// "strength" the runs are "str" and "ngth", so the result is 4, and "bc1df" gives 2.
std::uint64_t consonant_run(std::string_view text) {
    std::size_t longest = 0, run = 0;
    for (const char c : text) {
        run = is_letter(c) && !is_vowel(c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The mean bits of the text's pairs of neighbouring letters in English
// words (kLetterPairBits), each run of ASCII letters read as a word between
// a start and an end: a generated label's random letters make pairs that
// words seldom hold ("hs", "vb"), where a registered name is mostly words
// or a brand built of their pairs. A table of counts, not a library: no
// packaged library scores letter pairs.
double letter_pair_bits(std::string_view text) {
    // Rows of the table are the previous state, 0 for the start of a word and 1 to 26 for a to z;
    // columns are the next letter, 0 to 25, with 26 for the end. "ab" adds [0][0], [1][1] and
    // [2][26], so it averages three pairs.
    double bits = 0.0;
    std::size_t pairs = 0;
    int previous = 0;  // the start of a word
    for (const char c : text) {
        if (is_letter(c)) {
            const int letter = lower(c) - 'a';
            bits += kLetterPairBits[previous][letter];
            previous = letter + 1;
            // A non-letter closes the open word and the next letter starts a new one, so "a1b" is
            // scored as the two words "a" and "b", with four pairs. Several non-letters in a row
            // add nothing, because the state is already 0.
            ++pairs;
        } else if (previous != 0) {
            bits += kLetterPairBits[previous][26];
            previous = 0;
            ++pairs;
        }
    }
    // A text that ends in a letter has not yet had its last word closed, so the pair of last
    // letter and end is added here.
    if (previous != 0) {
        bits += kLetterPairBits[previous][26];
        ++pairs;
    }
    return pairs == 0 ? 0.0 : bits / static_cast<double>(pairs);
}

// The registered domain's own label of a DNS name. The label rules of one
// event read the same name, and a log asks about the same names over and
// over (a query and its answers, a busy domain): the labels of recent names
// are kept, by a hash of the name, so that the suffix list (a fifth of a
// DNS log's content set) is seldom asked.
std::string_view domain_label_of(std::string_view text) {
    struct Entry {
        std::string name;  // normalised, as domain_label reads it
        std::size_t at = 0, size = 0;
        bool used = false;
    };
    constexpr std::size_t kEntries = 4096;  // a power of two
    thread_local std::string last_text, name;
    thread_local std::string_view label;
    thread_local bool known = false;
    thread_local std::vector<Entry> entries;
    // This shortcut serves the several label rules of one event without normalising or hashing
    // again. The label is a view into the thread's `name`, so it holds only until a call on this
    // thread with a different text rewrites that buffer.
    if (known && text == last_text)
        return label;
    last_text.assign(text);
    normal_name(text, name);
    known = true;
    if (name.size() > 253) {  // no DNS name: the list is not asked, nor is a long text kept
        label = domain_label(name);
        return label;
    }
    // The table is allocated on a thread's first use, so threads that never ask for a label do not
    // pay for its 4096 entries.
    if (entries.empty())
        entries.resize(kEntries);
    // Masking with kEntries - 1 picks a slot only while kEntries is a power of two. Each name has
    // a single slot, and a different name that lands there replaces the old one, so the table's
    // number of entries is fixed.
    Entry& e = entries[std::hash<std::string_view>{}(name) & (kEntries - 1)];
    // The full name is compared, not only the hash, so two names that share a slot can never be
    // given each other's label; the cost of a clash is one more call of domain_label.
    if (!e.used || e.name != name) {
        const std::string_view found = domain_label(name);
        e.name = name;
        // The label is stored as an offset and a size because `name` is rewritten for later names
        // and a stored view would dangle. An empty result gets offset 0, since its pointer need
        // not lie inside `name` and subtracting it would mean nothing.
        e.at = found.empty() ? 0 : static_cast<std::size_t>(found.data() - name.data());
        e.size = found.size();
        e.used = true;
    }
    // The view is cut from the thread's `name` and not from the entry, which is possible because
    // both hold the same text at this point, whether the entry was found or just filled.
    label = std::string_view(name).substr(e.at, e.size);
    return label;
}

// Counts the bytes after the first '?', so "/a?x=1" gives 6 - 2 - 1 = 3. A later '?' belongs to
// the query, and a URL that ends in its '?' gives 0 like one that has none.
std::uint64_t query_length(std::string_view url) {
    const std::size_t q = url.find('?');
    return q == std::string_view::npos ? 0 : url.size() - q - 1;
}

std::uint64_t path_depth(std::string_view url) {
    // The query goes first, so slashes or a "://" inside a parameter are not taken for path. With
    // no '?', find returns npos and substr keeps the whole URL.
    url = url.substr(0, url.find('?'));
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos && url.find('/') > scheme) {
        const std::size_t path = url.find('/', scheme + 3);
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    std::uint64_t depth = 0;
    bool in_segment = false;
    // Counts segments that hold at least one character, so doubled and final slashes add nothing:
    // "/a//b/" gives 2.
    for (const char c : url) {
        if (c == '/') {
            in_segment = false;
        } else if (!in_segment) {
            in_segment = true;
            ++depth;
        }
    }
    return depth;
}

std::uint64_t dotdot_count(std::string_view url) {
    const std::string_view text = decoded_twice(url);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        // Two dots count only when a slash, a backslash or the end of the text follows, so "a..b"
        // gives 0 while "../..\x" gives 2. What comes before the dots is not looked at. The text
        // is the twice-decoded one, so "%252e%252e/" gives 1.
        if (text[i] == '.' && text[i + 1] == '.' &&
            (i + 2 == text.size() || text[i + 2] == '/' || text[i + 2] == '\\')) {
            ++n;
            // Steps over the second dot, so one pair cannot be counted again as the start of
            // another.
            ++i;
        }
    }
    return n;
}

// Reads the text as it was sent, unlike the rules that decode it: "%252e" is one escape here,
// "%25", and the "2e" behind it is plain text. A "%" without two hex digits is not counted.
std::uint64_t percent_escapes(std::string_view text) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '%' && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0)
            ++n;
    }
    return n;
}

// Adds one for each single mark and one for each two-character mark, after decoding twice: "';--"
// gives 3. Pairs are tested at every position and may overlap, so "---" counts as two.
std::uint64_t injection_marks(std::string_view url) {
    const std::string_view text = decoded_twice(url);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == ';' || c == '<' || c == '>' || c == '`')
            ++n;
        if (i + 1 < text.size()) {
            const char d = text[i + 1];
            if ((c == '-' && d == '-') || (c == '$' && d == '{') || (c == '/' && d == '*'))
                ++n;
        }
    }
    return n;
}

// Words are separated by spaces and tabs only, and runs of them count once: "a  b" gives 2, and a
// text of blanks alone gives 0.
std::uint64_t tokens(std::string_view text) {
    std::uint64_t n = 0;
    bool in_token = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t';
        if (!space && !in_token)
            ++n;
        in_token = !space;
    }
    return n;
}

double symbol_share(std::string_view text) {
    static constexpr std::string_view kUsual = " /.;()_-,:+";
    std::size_t symbols = 0;
    for (const char c : text) {
        // Works on bytes, so every byte of a non-ASCII character counts as a symbol. In "a@b$" two
        // of four bytes are neither letters, digits nor usual punctuation, which gives 0.5.
        if (!is_letter(c) && !is_digit(c) && kUsual.find(c) == std::string_view::npos)
            ++symbols;
    }
    return share(symbols, text.size());
}

// These are the characters HTTP allows in a token. '/' is not among them, so product_with_version
// refuses a word with a second slash, such as "a/1/2".
bool is_token_char(char c) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return is_letter(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos;
}

// Whether a word is a product and its version, "curl/7.88.1": a name of
// token characters, '/', and a version of token characters that opens with
// a digit. The brackets and separators of a comment around it are dropped
// ("(compatible;", "Googlebot/2.1;").
bool product_with_version(std::string_view word) {
    while (!word.empty() && word.front() == '(')
        word.remove_prefix(1);
    while (!word.empty() && (word.back() == ';' || word.back() == ',' || word.back() == ')'))
        word.remove_suffix(1);
    const std::size_t slash = word.find('/');
    // Refuses an empty name ("/1.0"), a missing slash and a missing version ("curl/"). The size
    // test must stay before the read of word[slash + 1], which it keeps inside the word.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= word.size() ||
        !is_digit(word[slash + 1]))
        return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(slash),
                       is_token_char) &&
           std::all_of(word.begin() + static_cast<std::ptrdiff_t>(slash) + 1, word.end(),
                       is_token_char);
}

// 1 when a non-empty user agent names no product with a version: browsers,
// libraries and tools all send one ("Mozilla/5.0", "curl/7.88.1"), where a
// bare name, a dash or an injected lookup does not.
std::uint64_t versionless(std::string_view text) {
    // An empty or absent user agent gives 0, so 1 means a text was there and named no version. A
    // text of blanks alone is not empty and gives 1.
    if (text.empty())
        return 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        // One versioned product anywhere is enough, so the scan stops at the first. The test end >
        // i leaves out the empty word that blanks at the end of the text produce.
        if (end > i && product_with_version(text.substr(i, end - i)))
            return 0;
        i = end;
    }
    return 1;
}

bool ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    // The loop also runs with i at the end of the text, so that an empty text or a final dot, as
    // in "1.2.3.", reaches the check for a part without digits and is refused.
    while (i <= text.size()) {
        std::size_t digits = 0;
        int value = 0;
        // A fourth digit is read so that the test below can refuse "1234", and no more than four
        // are, which keeps `value` under 10000 however long the run of digits is.
        while (i < text.size() && is_digit(text[i]) && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
    return false;
}

bool ip_literal(std::string_view text) {
    // Brackets mark an IPv6 address in a host, so "[::1]:443" is reduced to "::1" and the port is
    // dropped. Without brackets a single colon can only part a host from its port, since an IPv6
    // address has at least two.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        text = text.substr(1, close - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        text = text.substr(0, text.find(':'));  // host:port
    }
    if (ipv4(text))
        return true;
    // IPv6: hex groups and colons (at least two), perhaps ending in IPv4.
    if (std::count(text.begin(), text.end(), ':') < 2)
        return false;
    const std::size_t last = text.rfind(':');
    const std::string_view tail = text.substr(last + 1);
    const bool v4_tail = tail.find('.') != std::string_view::npos;
    if (v4_tail && !ipv4(tail))
        return false;
    const std::string_view head = v4_tail ? text.substr(0, last + 1) : text;
    std::size_t group = 0;
    for (const char c : head) {
        if (c == ':') {
            // Each colon starts a new group, and a group may have up to four hex digits; empty
            // groups are accepted because "::" stands for a run of zeros.
            group = 0;
        } else if (hex_value(c) < 0 || ++group > 4) {
            return false;
        }
    }
    return true;
}

// The ciphers are the second comma-separated field, itself joined by hyphens:
// "771,4865-4866,0-23,29,0" gives the field "4865-4866" and the result 2. A text without a comma
// and an empty field both give 0.
std::uint64_t ja3_ciphers(std::string_view ja3) {
    const std::size_t first = ja3.find(',');
    if (first == std::string_view::npos)
        return 0;
    std::string_view field = ja3.substr(first + 1);
    field = field.substr(0, field.find(','));
    std::uint64_t n = 0;
    bool in_item = false;
    for (const char c : field) {
        if (c != '-' && !in_item)
            ++n;
        in_item = c != '-';
    }
    return n;
}

bool equals_lower(std::string_view text, std::string_view name) {
    if (text.size() != name.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower(text[i]) != lower(name[i]))
            return false;
    }
    return true;
}

// Known names give the version's number in the TLS protocol, so newer versions compare higher: 771
// is 0x0303, TLS 1.2. An absent or empty text gives 0 and a name not in the list gives 1, which
// keeps the two cases apart.
std::uint64_t tls_version(std::string_view text) {
    static constexpr struct {
        const char* name;
        std::uint64_t number;
    } kVersions[] = {{"SSLv2", 2},     {"SSLv3", 768},   {"SSL 3.0", 768}, {"TLS 1.0", 769},
                     {"TLSv1", 769},   {"TLS 1.1", 770}, {"TLSv1.1", 770}, {"TLS 1.2", 771},
                     {"TLSv1.2", 771}, {"TLS 1.3", 772}, {"TLSv1.3", 772}};
    if (text.empty())
        return 0;
    for (const auto& v : kVersions) {
        if (equals_lower(text, v.name))
            return v.number;
    }
    return 1;
}

struct Code {
    const char* name;
    std::int64_t number;
};

// One above the largest 16-bit value, so an unknown name cannot be mistaken for a real code, not
// even for "TYPE65535". An absent value is -1 instead (see code).
constexpr std::int64_t kUnknownCode = 65536;

// N comes from the array itself, so a table can grow without a count to keep in step. Names are
// compared without regard to ASCII case, and the first match wins.
template <std::size_t N>
std::int64_t code_of(std::string_view text, const Code (&codes)[N]) {
    for (const Code& c : codes) {
        if (equals_lower(text, c.name))
            return c.number;
    }
    return kUnknownCode;
}

constexpr Code kOpcodes[] = {{"QUERY", 0},  {"IQUERY", 1}, {"STATUS", 2},
                             {"NOTIFY", 4}, {"UPDATE", 5}, {"DSO", 6}};
// BADVERS and BADSIG share 16 because the DNS standards assign that number to both; looking up by
// name is not affected.
constexpr Code kRcodes[] = {{"NOERROR", 0},  {"FORMERR", 1}, {"SERVFAIL", 2},  {"NXDOMAIN", 3},
                            {"NOTIMP", 4},   {"REFUSED", 5}, {"YXDOMAIN", 6},  {"YXRRSET", 7},
                            {"NXRRSET", 8},  {"NOTAUTH", 9}, {"NOTZONE", 10},  {"BADVERS", 16},
                            {"BADSIG", 16},  {"BADKEY", 17}, {"BADTIME", 18},  {"BADMODE", 19},
                            {"BADNAME", 20}, {"BADALG", 21}, {"BADTRUNC", 22}, {"BADCOOKIE", 23}};
constexpr Code kRrtypes[] = {
    {"A", 1},         {"NS", 2},          {"CNAME", 5},       {"SOA", 6},     {"NULL", 10},
    {"WKS", 11},      {"PTR", 12},        {"HINFO", 13},      {"MX", 15},     {"TXT", 16},
    {"RP", 17},       {"AFSDB", 18},      {"SIG", 24},        {"KEY", 25},    {"AAAA", 28},
    {"LOC", 29},      {"SRV", 33},        {"NAPTR", 35},      {"KX", 36},     {"CERT", 37},
    {"DNAME", 39},    {"OPT", 41},        {"APL", 42},        {"DS", 43},     {"SSHFP", 44},
    {"IPSECKEY", 45}, {"RRSIG", 46},      {"NSEC", 47},       {"DNSKEY", 48}, {"DHCID", 49},
    {"NSEC3", 50},    {"NSEC3PARAM", 51}, {"TLSA", 52},       {"SMIMEA", 53}, {"HIP", 55},
    {"CDS", 59},      {"CDNSKEY", 60},    {"OPENPGPKEY", 61}, {"CSYNC", 62},  {"ZONEMD", 63},
    {"SVCB", 64},     {"HTTPS", 65},      {"SPF", 99},        {"TKEY", 249},  {"TSIG", 250},
    {"IXFR", 251},    {"AXFR", 252},      {"MAILB", 253},     {"MAILA", 254}, {"ANY", 255},
    {"URI", 256},     {"CAA", 257}};

std::int64_t rrtype_code(std::string_view text) {
    // Unnamed types are written "TYPE<number>".
    if (text.size() > 4 && text.size() <= 9 && equals_lower(text.substr(0, 4), "TYPE")) {
        std::int64_t n = 0;
        for (const char c : text.substr(4)) {
            if (!is_digit(c))
                return kUnknownCode;
            n = n * 10 + (c - '0');
        }
        return n <= 65535 ? n : kUnknownCode;
    }
    return code_of(text, kRrtypes);
}

// ---------------------------------------------------------------- values

// The value of a member path ("a" or "a.b") of an object.
bool find(dom::element object, std::string_view path, dom::element& value) {
    // Each round looks up one name of the path and goes down into its value, so every step but the
    // last must find an object. `object` is a copy, which lets a caller pass the same element as
    // object and as result. The result is to be used only when this returns true.
    while (true) {
        if (object.type() != Type::OBJECT)
            return false;
        const std::size_t dot = path.find('.');
        const std::string_view name = path.substr(0, dot);
        bool found[1];
        fast::last_members(object.get_object().value_unsafe(), &name, 1, &value, found);
        if (!found[0])
            return false;
        if (dot == std::string_view::npos)
            return true;
        object = value;
        path.remove_prefix(dot + 1);
    }
}

// On false `text` keeps what it had. On true it is a view into the parsed event, not a copy, so it
// lives only as long as that document.
bool text_of(dom::element value, bool found, std::string_view& text) {
    if (!found || value.type() != Type::STRING)
        return false;
    text = value.get_string().value_unsafe();
    return true;
}

bool counter_of(dom::element value, bool found, std::uint64_t& n) {
    std::uint64_t v;
    if (!found || !fast::counter_value(value, v))
        return false;  // n keeps its value: counter_value writes even what it refuses
    n = v;
    return true;
}

// An integer of either sign (a counter above 2^63 is not one).
bool integer_of(dom::element value, bool found, std::int64_t& n) {
    if (!found)
        return false;
    // The type decides, not the value: a double such as 200.0 is not an integer here, and neither
    // is a text of digits.
    if (value.type() == Type::INT64) {
        n = value.get_int64().value_unsafe();
        return true;
    }
    if (value.type() == Type::UINT64 && value.get_uint64().value_unsafe() <= INT64_MAX) {
        n = static_cast<std::int64_t>(value.get_uint64().value_unsafe());
        return true;
    }
    return false;
}

// The times a row has read, by where their text lies in the parsed event:
// two rules of a flow read its start and end.
struct Times {
    struct Entry {
        const char* text;
        std::size_t size;
        bool ok;
        std::int64_t micros;
    };
    // Only the first `count` entries hold anything. They are matched by address and length without
    // reading the text, so a Times must not outlive the event it was filled from.
    Entry entries[4];
    std::size_t count = 0;
};

bool time_of(dom::element value, bool found, std::int64_t& micros, Times& times) {
    std::string_view text;
    if (!text_of(value, found, text))
        return false;
    for (std::size_t i = 0; i < times.count; ++i) {
        const Times::Entry& e = times.entries[i];
        if (e.text == text.data() && e.size == text.size()) {
            micros = e.micros;
            // Failed readings are kept too, so a malformed time is parsed once and refused again
            // from here; `micros` counts only when the result is true.
            return e.ok;
        }
    }
    const bool ok = parse_time_micros(text, micros);
    // When all four entries are taken, further times are still parsed correctly, just not
    // remembered.
    if (times.count < std::size(times.entries))
        times.entries[times.count++] = {text.data(), text.size(), ok, micros};
    return ok;
}

// A code of a name, read from an integer or a text.
template <class F>
std::int64_t code(dom::element value, bool found, F&& of_text) {
    // An integer is passed on as it is, with no range check; a text goes through `of_text`, which
    // gives kUnknownCode for names it does not know. Absent members and other types give -1, so
    // the three outcomes stay distinct.
    std::int64_t n;
    if (integer_of(value, found, n))
        return n;
    std::string_view text;
    if (text_of(value, found, text))
        return of_text(text);
    return -1;
}

// A feature's value: its member (`value`, `found`) and, for the rules on two
// members, its other (`other`, `found_other`), looked up in `section`.
Cell evaluate(const ContentFeature& feature, dom::element event, dom::element section,
              bool has_section, dom::element value, bool found, dom::element other,
              bool found_other, Times& times) {
    Cell cell;
    cell.u = 0;
    std::string_view text, text2;
    std::uint64_t a = 0, b = 0;
    std::int64_t t1, t2;
    switch (feature.rule) {
        case R::counter:
            // The result can be ignored because counter_of leaves the cell's 0 in place when the
            // member is absent or is no counter.
            counter_of(value, found, cell.u);
            return cell;
        case R::status_class: {
            // A code like the DNS ones: a status of 0 to 99 (class 0) is
            // no absent status, which half of a log's requests (those the
            // monitor saw no response to) lack.
            std::int64_t status;
            // 404 gives 4 and 99 gives 0; an integer outside 0 to 999 gives 10, a class no valid
            // status can reach; an absent status or one written as a text gives -1.
            cell.i = !integer_of(value, found, status) ? -1
                     : status >= 0 && status <= 999    ? status / 100
                                                       : 10;
            return cell;
        }
        case R::port_class:
            if (counter_of(value, found, a))
                cell.u = a < 1024 ? 1 : a < 49152 ? 2 : 3;
            return cell;
        case R::flag:
            // Only a JSON true gives 1; the number 1 or the text "true" gives 0. The type test has
            // to come first, as value_unsafe does not check it.
            cell.u = found && value.type() == Type::BOOL && value.get_bool().value_unsafe();
            return cell;
        case R::dns_opcode:
            cell.i = code(value, found, [](std::string_view t) { return code_of(t, kOpcodes); });
            return cell;
        case R::dns_rcode:
            cell.i = code(value, found, [](std::string_view t) { return code_of(t, kRcodes); });
            return cell;
        case R::dns_rrtype:
            cell.i = code(value, found, rrtype_code);
            return cell;
        case R::present:
            // The fingerprint may be an object with a "hash" text or the text itself; in both
            // forms an empty text counts as not present.
            if (found && value.type() == Type::OBJECT) {
                // The lookup before the call: arguments are evaluated in
                // no set order, and `hash` is passed by value.
                dom::element hash;
                const bool has_hash = find(value, "hash", hash);
                cell.u = text_of(hash, has_hash, text) && !text.empty();
            } else {
                cell.u = text_of(value, found, text) && !text.empty();
            }
            return cell;
        case R::min_ttl:
            if (found && value.type() == Type::ARRAY) {
                // `any` is needed because 0 is a valid TTL: with TTLs 300 and 0 the minimum is 0,
                // which could not be told from "none yet" by `least` alone. Answers without a
                // valid TTL are passed over, and if none has one the cell is 0.
                bool any = false;
                std::uint64_t least = 0;
                const std::string_view name = feature.other;
                const dom::array answers = value.get_array().value_unsafe();
                for (dom::element answer : answers) {
                    dom::element ttl;
                    const bool has_ttl = find(answer, name, ttl);
                    if (counter_of(ttl, has_ttl, a)) {
                        least = any ? std::min(least, a) : a;
                        any = true;
                    }
                }
                cell.u = least;
            }
            return cell;
        case R::seconds_between:
        case R::days_between:
            cell.f = 0.0;
            // Both times must be readable or the cell stays 0.0; the && also ensures that t1 and
            // t2 are set before they are subtracted. The difference is in microseconds, so
            // 1,500,000 gives 1.5 seconds, and it is negative when the second time is the earlier
            // one.
            if (time_of(value, found, t1, times) && time_of(other, found_other, t2, times))
                cell.f = static_cast<double>(t2 - t1) /
                         (feature.rule == R::seconds_between ? 1e6 : 86400e6);
            return cell;
        case R::age_excess: {
            // The monitor's age is the whole seconds from start to end, so
            // it lies within a second of their difference.
            cell.f = 0.0;
            dom::element start, end;
            // This rule needs three members while a feature names at most two, so start and end
            // are looked up here. has_section must be tested first, because without it `section`
            // is an empty element that find may not read.
            const bool has_start = has_section && find(section, "start", start);
            const bool has_end = has_section && find(section, "end", end);
            if (counter_of(value, found, a) && time_of(start, has_start, t1, times) &&
                time_of(end, has_end, t2, times))
                cell.f = static_cast<double>(a) - static_cast<double>(t2 - t1) / 1e6;
            return cell;
        }
        case R::per_unit:
            cell.f = 0.0;
            // No packets means no average, so a zero or missing divisor gives 0.0; 1500 bytes in 3
            // packets give 500.
            if (counter_of(value, found, a) && counter_of(other, found_other, b) && b != 0)
                cell.f = static_cast<double>(a) / static_cast<double>(b);
            return cell;
        case R::ratio:
            counter_of(value, found, a);
            counter_of(other, found_other, b);
            // Adding 1 keeps the division defined when nothing came back: 300 bytes against 0 give
            // 300, and against 99 give 3. A missing counter is read as 0, since a and b start
            // there and counter_of leaves them alone on failure.
            cell.f = static_cast<double>(a) / (static_cast<double>(b) + 1.0);
            return cell;
        case R::same_text:
            // Empty texts do not count as equal, so a certificate with neither name filled in is
            // not reported as self-signed.
            cell.u = text_of(value, found, text) && text_of(other, found_other, text2) &&
                     !text.empty() && text == text2;
            return cell;
        case R::expired_at: {
            dom::element stamp;
            const bool has_stamp = find(event, "timestamp", stamp);
            // Strictly later: an event at the very moment of "notafter" gives 0, and so does a
            // time that is missing or cannot be read.
            cell.u =
                time_of(value, found, t1, times) && time_of(stamp, has_stamp, t2, times) && t2 > t1;
            return cell;
        }
        default:
            break;
    }
    // The rules on one text.
    if (!text_of(value, found, text))
        text = {};
    return text_rule(feature.rule, text);
}

// ---------------------------------------------------------------- plans

// Where a table's features find their members. A table reads a few members
// of each of its sections, most of them many times over (a DNS name feeds
// ten rules), so each section is looked up once per event and its members in
// one walk of its keys.
constexpr std::size_t kMaxSections = 4;
// Bounds the fixed arrays that content_row keeps on the stack. A name beyond it is not an error:
// its feature gets no slot and reads as absent, so a table that grows past 16 distinct names in
// one section needs this raised.
constexpr std::size_t kMaxNames = 16;

struct Slot {
    std::size_t section = kMaxSections;  // kMaxSections: none (a table of too many sections)
    std::size_t name = 0;                // the member's first name in its section's list
    std::string_view rest;               // what follows that name's '.', or ""
};

// The views point at the string literals of the feature tables, which last for the whole program,
// so a plan can be kept without copying any text. `member` and `other` have one slot per feature,
// in table order.
struct Plan {
    std::size_t sections = 0;
    std::string_view section[kMaxSections];
    std::size_t names[kMaxSections] = {};
    std::string_view name[kMaxSections][kMaxNames];
    std::vector<Slot> member, other;  // per feature; `other` unused where it is null
};

Slot slot_of(Plan& plan, std::size_t s, std::string_view path) {
    Slot slot;
    const std::size_t dot = path.find('.');
    const std::string_view first = path.substr(0, dot);
    if (dot != std::string_view::npos)
        slot.rest = path.substr(dot + 1);
    std::size_t n = 0;
    // A name already listed is used again, which is how "ja3.string" and a plain "ja3" would share
    // one lookup; only the part before the first dot is compared.
    while (n < plan.names[s] && plan.name[s][n] != first)
        ++n;
    if (n == plan.names[s]) {
        if (n == kMaxNames)
            return slot;  // a table of too many members: read as absent
        plan.name[s][plan.names[s]++] = first;
    }
    slot.section = s;
    slot.name = n;
    return slot;
}

// Sections and names are numbered in the order they first appear. Both slot lists get an entry for
// every feature, even when it has no second member or no room was left, so that index f fits the
// table, `member` and `other` alike.
Plan plan_of_table(const ContentTable& table) {
    Plan plan;
    for (std::size_t f = 0; f < table.count; ++f) {
        const ContentFeature& feature = table.features[f];
        std::size_t s = 0;
        while (s < plan.sections && plan.section[s] != feature.section)
            ++s;
        if (s == plan.sections && s < kMaxSections)
            plan.section[plan.sections++] = feature.section;
        const bool placed = s < plan.sections;
        plan.member.push_back(placed ? slot_of(plan, s, feature.member) : Slot{});
        plan.other.push_back(placed && feature.other != nullptr ? slot_of(plan, s, feature.other)
                                                                : Slot{});
    }
    return plan;
}

const Plan& plan_of(const ContentTable& table) {
    // Built once, on first use, and only read afterwards; C++ makes the initialisation of a local
    // static safe between threads, so rows can be computed in parallel without a lock.
    static const std::array<Plan, std::size(kTables)> plans = [] {
        std::array<Plan, std::size(kTables)> out;
        for (std::size_t t = 0; t < out.size(); ++t)
            out[t] = plan_of_table(kTables[t]);
        return out;
    }();
    // The index is the table's distance from the start of kTables, so the argument must be an
    // element of that array, as content_table returns it. A copy of a table would give a
    // meaningless index.
    return plans[static_cast<std::size_t>(&table - kTables)];
}

}  // namespace

// Names are matched exactly, case included, and null means that the protocol has no content table.
// The pointer refers to static data and never needs freeing.
const ContentTable* content_table(std::string_view protocol) {
    for (const ContentTable& t : kTables) {
        if (protocol == t.protocol)
            return &t;
    }
    return nullptr;
}

// This must agree with the member of the Cell that evaluate or text_rule writes for the rule: `f`
// for f64, `i` for i64 and `u` for u64. A new rule that writes `f` or `i` has to be listed here,
// or its cell is taken for an unsigned integer.
CellType content_type(ContentRule rule) {
    switch (rule) {
        case R::entropy:
        case R::digit_share:
        case R::domain_label_vowel_share:
        case R::domain_label_entropy:
        case R::domain_label_cross_entropy:
        case R::symbol_share:
        case R::seconds_between:
        case R::days_between:
        case R::age_excess:
        case R::per_unit:
        case R::ratio:
            return CellType::f64;
        case R::status_class:
        case R::dns_opcode:
        case R::dns_rcode:
        case R::dns_rrtype:
            return CellType::i64;
        default:
            return CellType::u64;
    }
}

// Needs no event, only the text. Rules that read numbers, objects or two members are not handled
// here and give 0; evaluate deals with those before it calls this.
Cell text_rule(ContentRule rule, std::string_view text) {
    Cell cell;
    cell.u = 0;
    switch (rule) {
        case R::text_length:
            cell.u = text.size();
            break;
        case R::labels:
            cell.u = labels(text);
            break;
        case R::longest_label:
            cell.u = longest_label(text);
            break;
        case R::entropy:
            cell.f = entropy(text);
            break;
        case R::digit_share:
            // The share is of all bytes, dots included: "abc123.com" has 3 digits in 10 bytes and
            // gives 0.3.
            cell.f =
                share(static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_digit)),
                      text.size());
            break;
        case R::consonant_run:
            cell.u = consonant_run(text);
            break;
        case R::domain_label_len:
            cell.u = domain_label_of(text).size();
            break;
        case R::domain_label_vowel_share: {
            const std::string_view label = domain_label_of(text);
            // The share is of the label's letters, not of its length, so digits and hyphens do not
            // lower it: "rhythm1" has one vowel, the y, among six letters. A label without letters
            // gives 0.
            cell.f = share(
                static_cast<std::size_t>(std::count_if(label.begin(), label.end(), is_vowel)),
                static_cast<std::size_t>(std::count_if(label.begin(), label.end(), is_letter)));
            break;
        }
        case R::domain_label_consonant_run:
            cell.u = consonant_run(domain_label_of(text));
            break;
        case R::domain_label_entropy:
            cell.f = entropy(domain_label_of(text));
            break;
        case R::domain_label_cross_entropy:
            cell.f = letter_pair_bits(domain_label_of(text));
            break;
        case R::query_length:
            cell.u = query_length(text);
            break;
        case R::path_depth:
            cell.u = path_depth(text);
            break;
        case R::dotdot_count:
            cell.u = dotdot_count(text);
            break;
        case R::percent_escapes:
            cell.u = percent_escapes(text);
            break;
        case R::injection_marks:
            cell.u = injection_marks(text);
            break;
        case R::tokens:
            cell.u = tokens(text);
            break;
        case R::symbol_share:
            cell.f = symbol_share(text);
            break;
        case R::versionless:
            cell.u = versionless(text);
            break;
        case R::ip_literal:
            cell.u = ip_literal(text);
            break;
        case R::ja3_ciphers:
            cell.u = ja3_ciphers(text);
            break;
        case R::tls_version:
            cell.u = tls_version(text);
            break;
        default:
            break;  // not a rule on one text
    }
    return cell;
}

// `row` must have room for table.count cells; every one of them is written, whatever the event
// lacks. `event` has to stay parsed during the call, as texts and times are read in place.
void content_row(const ContentTable& table, dom::element event, Cell* row) {
    const Plan& plan = plan_of(table);
    dom::element sections[kMaxSections];
    bool has[kMaxSections] = {};
    dom::element values[kMaxSections][kMaxNames];
    bool found[kMaxSections][kMaxNames] = {};
    for (std::size_t s = 0; s < plan.sections; ++s) {
        // An empty section name means the event itself, which is how "dest_port" is read from the
        // top level.
        if (plan.section[s].empty()) {
            sections[s] = event;
            has[s] = event.type() == Type::OBJECT;
        } else {
            has[s] =
                find(event, plan.section[s], sections[s]) && sections[s].type() == Type::OBJECT;
        }
        // When the section is missing its `found` flags keep their initial false, so its `values`
        // stay unread; the zero initialisation of both flag arrays is therefore needed.
        if (has[s])
            fast::last_members(sections[s].get_object().value_unsafe(), plan.name[s], plan.names[s],
                               values[s], found[s]);
    }
    // A member "a.b" is "b" of the object "a" (find checks that it is one).
    const auto resolve = [&](const Slot& slot, dom::element& value) {
        if (slot.section == kMaxSections || !has[slot.section] || !found[slot.section][slot.name])
            return false;
        value = values[slot.section][slot.name];
        // For "ja3.string" the value is first the "ja3" object and is then replaced by its
        // "string" member; find takes its object by value, so reading and writing the same
        // variable is fine.
        return slot.rest.empty() || find(value, slot.rest, value);
    };
    // New for every row, because the next event's text may lie at the same addresses and an old
    // entry would then match the wrong time.
    Times times;
    for (std::size_t f = 0; f < table.count; ++f) {
        const ContentFeature& feature = table.features[f];
        const Slot& member = plan.member[f];
        // The feature found no room in the plan, so its cell is 0, and there is no section index
        // with which sections[] and has[] could be read.
        if (member.section == kMaxSections) {
            row[f] = Cell{0};
            continue;
        }
        dom::element value, other;
        const bool has_value = resolve(member, value);
        const bool has_other = feature.other != nullptr && resolve(plan.other[f], other);
        row[f] = evaluate(feature, event, sections[member.section], has[member.section], value,
                          has_value, other, has_other, times);
    }
}

}  // namespace netfeat::features
