// Both paths of every export must agree on every input: the status, the
// result text, what happened to *out and the lines on stderr. The inputs are
// generated monitor events (valid, type-confused, duplicate-keyed, deep,
// non-ASCII, escaped, huge numbers, broken bytes, odd list shapes, every
// kind of column list), the real monitor logs and the JSON conformance
// suite. Each test also reports how many inputs the fast path handled, and
// requires it to handle most well-formed ones.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boundary/dispatch.h"
#include "events/fast_parse.h"
#include "real_logs/monitor_logs.h"
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

// The ways to run one function: `exported` is the public entry, `exact` the exact path alone, and
// `fast` the fast path alone, which reports whether it handled the input.
struct Path {
    const char* name;
    netfeat_test::Export exported;
    netfeat_test::Export exact;
    netfeat::FastPath fast;
};

const Path kPaths[] = {
    {"flow", extract_flow_features_json, netfeat::exact::extract_flow_features_json,
     netfeat::fast::extract_flow_features_json},
    {"http", extract_http_features_json, netfeat::exact::extract_http_features_json,
     netfeat::fast::extract_http_features_json},
    {"dns", extract_dns_features_json, netfeat::exact::extract_dns_features_json,
     netfeat::fast::extract_dns_features_json},
    {"tls", extract_tls_features_json, netfeat::exact::extract_tls_features_json,
     netfeat::fast::extract_tls_features_json},
    {"tag", tag_anomalies_json, netfeat::exact::tag_anomalies_json,
     netfeat::fast::tag_anomalies_json},
    {"meta", extract_meta_features_json, netfeat::exact::extract_meta_features_json,
     netfeat::fast::extract_meta_features_json},
};

// Returns a reference into the static table. An unknown name throws, which fails the running test
// instead of quietly comparing nothing.
const Path& path(const std::string& name) {
    for (const Path& p : kPaths) {
        if (name == p.name)
            return p;
    }
    throw std::invalid_argument(name);
}

// Printable excerpt of an input for failure messages.
std::string excerpt(const std::string& text) {
    std::string shown;
    // `unsigned char` matters: with a signed type, bytes from 0x80 up would be negative and index
    // `kHex` out of range. The two bytes of "é" come out as \xc3\xa9. The cut is at 400 input
    // bytes, so the shown text can be up to four times as long.
    for (unsigned char c : text.substr(0, 400)) {
        if (c < 0x20 || c >= 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return text.size() > 400 ? shown + "... (" + std::to_string(text.size()) + " bytes)" : shown;
}

// Counts for one test, passed by reference through every `compare` call. `failures` also works as
// a brake: once it passes 20, `compare` stops running inputs.
struct Tally {
    std::map<std::string, std::pair<long, long>> handled;  // export: (handled, inputs)
    int failures = 0;

    void report(const char* what) const {
        for (const auto& [name, counts] : handled) {
            std::cout << "[ fast path ] " << what << ": " << name << " handled " << counts.first
                      << " of " << counts.second << " inputs\n";
        }
    }
};

// Runs one input through the export (fast path first), the exact path alone
// and the fast path alone; returns whether the fast path handled it.
bool compare(const Path& p, const std::string& first, const char* second, Tally& tally) {
    // From the 22nd mismatch on nothing is run or counted, and the false returned here looks the
    // same as a declined input, so handled-rate checks in the calling test may fail as a
    // consequence.
    if (tally.failures > 20)
        return false;  // enough said
    // All three runs get `c_str()`, so an input with a NUL byte inside is cut at the same place
    // for each of them.
    const Call both = call(p.exported, first.c_str(), second);
    const Call exact = call(p.exact, first.c_str(), second);
    std::string text;
    bool handled = false;
    // An exception from the fast path counts as declined. What the caller of the export then sees
    // is still checked, through the comparison of `both` with `exact`.
    try {
        netfeat::FastOutput result;
        handled = p.fast(first.c_str(), second, result);
        if (handled) {
            // `take_block` hands the block over, so it is copied into `text` and then released
            // with `free`. A handled input without a block gets a text that is not JSON, which
            // makes the comparison below fail.
            char* block = result.take_block();
            text = block != nullptr ? block : "(no block)";
            std::free(block);
        }
    } catch (...) {
        handled = false;
    }
    auto& counts = tally.handled[p.name];
    ++counts.second;
    if (handled)
        ++counts.first;
    // The export must match the exact path in every respect, stderr included. The fast path alone
    // is judged only when it claims the input: it must then give the exact text, and the exact
    // path must have succeeded, so claiming an input that should fail is a mismatch too.
    const bool same = both.status == exact.status && both.out == exact.out &&
                      both.out_untouched == exact.out_untouched &&
                      both.out_null == exact.out_null && both.err == exact.err &&
                      (!handled || (exact.status == 0 && exact.out == text));
    if (!same) {
        ++tally.failures;
        ADD_FAILURE() << p.name << " differs on <" << excerpt(first) << "> with <"
                      << (second != nullptr ? excerpt(second) : "NULL")
                      << ">\n  exported: " << both.status << " "
                      << excerpt(both.out.value_or("(none)")) << " err <" << excerpt(both.err)
                      << ">\n  exact:    " << exact.status << " "
                      << excerpt(exact.out.value_or("(none)")) << " err <" << excerpt(exact.err)
                      << ">\n  fast:     " << (handled ? excerpt(text) : "declined");
    }
    // Reports only whether the fast path took the input, not whether the results agreed; a
    // mismatch has already been recorded as a failure above.
    return handled;
}

// ---------------------------------------------------------------- generator

class Gen {
  public:
    // A fixed seed makes a run repeatable with the same standard library; the distributions and
    // `shuffle` may draw differently in another one. Every helper draws from the one engine, so
    // adding or removing a single draw changes all inputs generated after it.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Clean: well-formed events of the proper types only (names may still
    // repeat with proper values, and be written with escapes).
    bool clean = false;
    // In clean mode this returns false without drawing a number, so switching `clean` also shifts
    // the random sequence for what follows.
    bool odd(double p) { return !clean && chance(p); }

    // Gives 0 to n - 1. `n` must be at least 1, because 0 - 1 wraps to the largest size_t; callers
    // with a possibly empty container check that first.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }
    // Mixes magnitudes, since uniform 64-bit numbers would nearly all be about 19 digits long: one
    // digit, up to five digits, the full 64 bits, and 52 bits, which a double still holds exactly.
    std::uint64_t number() {
        switch (below(4)) {
            case 0:
                return below(10);
            case 1:
                return below(100000);
            case 2:
                return rng_();
            default:
                return rng_() >> 12;
        }
    }

    // A value that the exact path reads in a way a reader might get wrong.
    std::string odd_value() {
        // Each entry is JSON source text. Several numbers come in pairs around a limit, such as
        // 18446744073709551615, the largest unsigned 64-bit value, and the next one up. Others are
        // 2^32 + 200, which 32 bits would turn into 200, exponents beyond a double's range, and
        // lone halves of surrogate pairs.
        static const char* const kOdd[] = {
            "null",
            "true",
            "false",
            "0",
            "-1",
            "-0",
            "1.0",
            "1.5",
            "-1.5",
            "-0.0",
            "1e400",
            "1e-400",
            "2.5e10",
            "1E2",
            "18446744073709551615",
            "18446744073709551616",
            "-9223372036854775808",
            "-9223372036854775809",
            "4294967295",
            "2147483648",
            "4294967496",
            "123456789012345678901234567890",
            "\"\"",
            "\"text\"",
            "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
            "\"\\u00e9\\ud83d\\ude00\"",
            "\"\\ud800\"",
            "\"\\udc00x\"",
            "\"a\\u0000b\\n\\\"\\\\\\/\\t\"",
            "\"\x7f\"",
            "{}",
            "{\"a\":1,\"a\":2}",
            "[]",
            "[1,\"x\",null,{}]",
            "[[[]]]",
            "{\"hash\":\"abc\"}",
            "{\"hash\":5}",
            "{\"hash\":null}",
            "{\"hash\":\"x\",\"hash\":\"long hash\"}",
            "{\"b\":[1.5,-0.0,1e300,5e-324],\"a\":{\"z\":\"\\u001f\",\"y\":true}}"};
        return pick(kOdd);
    }

    std::string quoted_text() {
        // Texts come with their quotes. Some differ only in case, one spells "state" with an
        // escape, and one holds },{ inside the string, which looks like the border between two
        // events.
        static const char* const kTexts[] = {"\"new\"",         "\"established\"",
                                             "\"closed\"",      "\"timeout\"",
                                             "\"shutdown\"",    "\"\"",
                                             "\"Closed\"",      "\"\xc3\x9cn\xc3\xaf\"",
                                             "\"a\\\"b\"",      "\"x\\u0001y\"",
                                             "\"st\\u0061te\"", "\"},{\\\"\"",
                                             "\"tab\\there\"",  "\"\\u00e9\""};
        return pick(kTexts);
    }

    // Members: name and value text; may repeat a name or escape it.
    std::string object(std::vector<std::pair<std::string, std::string>> members) {
        // Members are taken by value because they are shuffled and extended here. The order varies
        // so that no reader can rely on it.
        std::shuffle(members.begin(), members.end(), rng_);
        if (!members.empty() && chance(0.1)) {  // a duplicate name, either value wins
            // The copy goes in at any position, before or after the original, so its value may be
            // the first or the last one of that name. In clean mode it keeps the original value,
            // which leaves the object well-formed for its reader.
            auto dup = members[below(members.size())];
            dup.second = odd(0.5) ? odd_value() : dup.second;
            members.insert(members.begin() + static_cast<long>(below(members.size() + 1)), dup);
        }
        std::string text = "{";
        for (const auto& [name, value] : members) {
            if (text.size() > 1)
                text += chance(0.05) ? " ,\n " : ",";
            std::string key = name;
            if (chance(0.02) && !key.empty())  // the same name written with an escape
                key = "\\u00" + std::string(1, "0123456789abcdef"[key[0] >> 4]) +
                      std::string(1, "0123456789abcdef"[key[0] & 0xF]) + key.substr(1);
            text += "\"" + key + "\":" + value;
        }
        return text + "}";
    }

    // A read member: usually its proper kind, sometimes something odd.
    std::string maybe_odd(const std::string& proper) { return odd(0.04) ? odd_value() : proper; }

    std::string flow_section() {
        std::vector<std::pair<std::string, std::string>> m;
        for (const char* name :
             {"pkts_toserver", "pkts_toclient", "bytes_toserver", "bytes_toclient", "age"}) {
            // Leaves a counter out about once in 20 times, so absent members are covered as well
            // as odd ones.
            if (!chance(0.05))
                m.emplace_back(name, maybe_odd(std::to_string(number())));
        }
        if (!chance(0.1))
            m.emplace_back("state", maybe_odd(quoted_text()));
        if (!chance(0.1))
            m.emplace_back("reason", maybe_odd(quoted_text()));
        m.emplace_back("start", "\"2021-06-06T15:57:37.272281+0200\"");
        m.emplace_back("alerted", "false");
        return object(m);
    }

    std::string http_section() {
        std::vector<std::pair<std::string, std::string>> m;
        static const char* const kUrls[] = {"\"/index.html\"", "\"/a?q=\\u00e9&x=1\"",
                                            "\"\\/escaped\\/slash\"", "\"/\xe6\x97\xa5\""};
        // The table is built anew on each call because some values are drawn at random: the status
        // lies between 100 and 599, and the method is GET or POST.
        const std::pair<const char*, std::string> proper[] = {
            {"hostname", "\"example.org\""},
            {"url", pick(kUrls)},
            {"http_user_agent", "\"Mozilla/5.0 (X11; Linux x86_64)\""},
            {"http_content_type", "\"text/html\""},
            {"http_method", chance(0.5) ? "\"GET\"" : "\"POST\""},
            {"protocol", "\"HTTP/1.1\""},
            {"status", std::to_string(100 + below(500))},
            {"length", std::to_string(number())}};
        for (const auto& [name, value] : proper) {
            if (!chance(0.1))
                m.emplace_back(name, maybe_odd(value));
        }
        return object(m);
    }

    std::string dns_section() {
        std::vector<std::pair<std::string, std::string>> m;
        std::string answers = "[";
        // Adds 0 to 3 answers, so the empty list comes up regularly.
        for (std::size_t i = 0, n = below(4); i < n; ++i)
            answers +=
                std::string(i ? "," : "") + "{\"rrname\":\"a.example\",\"rdata\":\"1.2.3.4\"}";
        answers += "]";
        const std::pair<const char*, std::string> proper[] = {
            {"type", "\"answer\""},
            {"id", std::to_string(below(65536))},
            {"flags", "\"8180\""},
            {"rrname", chance(0.2) ? "\"\xc3\xa9xample.org\"" : "\"example.org\""},
            {"rrtype", chance(0.5) ? "\"A\"" : "28"},
            {"rcode", "\"NOERROR\""},
            {"opcode", "0"},
            {"answers", answers}};
        // Odd values are twice as frequent here as through `maybe_odd`, 8 in 100 instead of 4.
        for (const auto& [name, value] : proper) {
            if (!chance(0.1))
                m.emplace_back(name, odd(0.08) ? odd_value() : value);
        }
        return object(m);
    }

    std::string tls_section() {
        std::vector<std::pair<std::string, std::string>> m;
        // "ja3s" has just a hash while "ja3" also carries a second member, so both forms of a
        // fingerprint object appear.
        const std::pair<const char*, std::string> proper[] = {
            {"subject", "\"CN=example.org\""},
            {"sni", "\"example.org\""},
            {"version", "\"TLS 1.2\""},
            {"ja3", "{\"hash\":\"e7d705a3286e19ea42f587b344ee6865\",\"string\":\"771,4865\"}"},
            {"ja3s", "{\"hash\":\"15af977ce25de452b96affa2addb1036\"}"}};
        for (const auto& [name, value] : proper) {
            if (!chance(0.1))
                m.emplace_back(name, maybe_odd(value));
        }
        return object(m);
    }

    std::string event(const std::string& protocol) {
        // The last address is the first one plus a NUL character. Code that treats texts as C
        // strings would take the two for the same address and count one source too few.
        static const char* const kAddresses[] = {"\"10.0.0.1\"", "\"10.0.0.2\"",
                                                 "\"fe80:0000:0000:0000:0000:0000:0000:0001\"",
                                                 "\"10.0.0.1\\u0000\""};
        std::vector<std::pair<std::string, std::string>> m = {
            {"timestamp", "\"2021-06-06T15:57:37.272281+0200\""},
            {"flow_id", std::to_string(rng_() >> 13)},
            {"event_type", "\"" + protocol + "\""},
            {"src_port", std::to_string(below(65536))},
            {"dest_ip", "\"192.168.1.1\""},
            {"proto", "\"TCP\""}};
        if (!chance(0.05))
            m.emplace_back("src_ip", odd(0.03) ? odd_value() : pick(kAddresses));
        if (chance(0.3))
            m.emplace_back("anomaly", !odd(0.1) ? (chance(0.5) ? "true" : "false") : odd_value());
        // Flow and HTTP events carry a flow section about 95 times in 100, the others about 30, so
        // the section also turns up where the protocol does not call for it.
        const bool with_flow =
            protocol == "flow" || protocol == "http" ? !chance(0.05) : chance(0.3);
        if (with_flow)
            m.emplace_back("flow", odd(0.03) ? odd_value() : flow_section());
        if (protocol == "http")
            m.emplace_back("http", odd(0.03) ? odd_value() : http_section());
        if (protocol == "dns" && !chance(0.05))
            m.emplace_back("dns", odd(0.05) ? odd_value() : dns_section());
        if (protocol == "tls" && !chance(0.05))
            m.emplace_back("tls", odd(0.03) ? odd_value() : tls_section());
        if (chance(0.1))
            m.emplace_back("tcp", "{\"tcp_flags\":\"1b\",\"syn\":true,\"ts\":[1,2.5,-3]}");
        // About one event in 100 is replaced as a whole by an odd value, which puts numbers,
        // strings or null where an event object belongs.
        return odd(0.01) ? odd_value() : object(m);
    }

    // About one event in ten draws its protocol at random, so lists are mixed. With n = 0 the
    // result is "[]".
    std::string events(const std::string& protocol, std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i != 0)
                text += chance(0.1) ? ",\n  " : ",";
            text += event(chance(0.1) ? pick(kProtocolNames) : protocol);
        }
        return text + "]";
    }

    // A byte-level change somewhere in the text.
    std::string broken(std::string text) {
        static const char kBytes[] = {'"', '\\',   ',',    '{',    '}', '[', ']', ':',
                                      ' ', '\x01', '\xff', '\xc3', 'x', '0', '-', 'e'};
        const std::size_t at = text.empty() ? 0 : below(text.size());
        switch (below(6)) {
            case 0:
                if (!text.empty())
                    text.erase(at, 1);
                break;
            case 1:
                text.insert(at, 1, pick(kBytes));
                break;
            case 2:
                if (!text.empty())
                    text[at] = pick(kBytes);
                break;
            case 3:
                // Keeps the first `at` bytes, so a cut at 0 leaves the empty text.
                text.resize(at);
                break;
            case 4:
                text = "\xEF\xBB\xBF" + text;
                break;
            default:
                text += chance(0.5) ? " x" : "[]";
                break;
        }
        return text;
    }

    static constexpr const char* kProtocolNames[] = {"flow", "http", "dns", "tls"};

  private:
    std::mt19937_64 rng_;
};

// Column lists of every shape for one export.
std::vector<std::string> column_lists(const std::string& name) {
    // These eight go to every export: null, empty, names that are not text, one that is malformed,
    // a bare string and a repeated name.
    std::vector<std::string> lists = {"null",   "[]", "{}",        "[1]",
                                      "[null]", "[",  "\"other\"", "[\"other\",\"other\"]"};
    if (name == "flow") {
        for (const char* l :
             {R"(["age","state_new","reason_timeout","other"])", R"("age")",
              R"(["bytes_toclient","pkts_toserver","age","bytes_toserver","pkts_toclient"])",
              R"(["state_","reason_","state_Closed","state_\u00dcn\u00ef","st\u0061te_closed"])",
              R"({"b":"state_new","a":"age"})", R"(["age",1])"})
            lists.emplace_back(l);
    } else if (name == "http") {
        for (const char* l : {R"(["status","url_len","other"])", R"("method_len")",
                              R"(["user_agent_len","content_type_len","bytes_toclient",
                                 "bytes_toserver","status","url_len","method_len"])",
                              R"({"z":"status","a":"url_len"})", R"(["st\u0061tus"])"})
            lists.emplace_back(l);
    } else if (name == "dns") {
        for (const char* l : {R"(["rrname_len","answer_count","other"])", R"("rcode_len")",
                              R"(["opcode_len","rrtype_len","rrtype_len"])"})
            lists.emplace_back(l);
    } else if (name == "tls") {
        for (const char* l : {R"(["sni_len","ja3_len","other"])", R"("ja3s_len")",
                              R"(["version_len","sni_len","ja3s_len","ja3_len"])"})
            lists.emplace_back(l);
    } else if (name == "meta") {
        for (const char* l :
             {R"(["count_tls_total","unique_src_ips"])", R"("count_flow_anomalies")",
              R"(["count_dns_total","count_dns_anomalies","count_flow_total","other"])"})
            lists.emplace_back(l);
    }
    return lists;
}

// Labels for n events: mostly -1 and 1, sometimes other numbers, booleans
// and (unless clean) a rejected type.
std::string labels(Gen& g, std::size_t n) {
    static const char* const kLabels[] = {"-1",     "1",    "0",          "-1.0",   "-1.7",
                                          "-0.5",   "-2.0", "4294967295", "true",   "false",
                                          "-1e300", "-1",   "1",          "\"-1\"", "null"};
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0)
            text += ",";
        // A label is drawn first and then replaced by -1 or 1 nine times in ten. In clean mode a
        // string or null is replaced in the remaining cases too, so the list holds just numbers
        // and booleans.
        const std::string label = g.pick(kLabels);
        text += g.chance(0.9) || (g.clean && (label == "null" || label[0] == '"'))
                    ? (g.chance(0.5) ? "-1" : "1")
                    : label;
    }
    return text + "]";
}

// Builds an object that maps protocol names to event lists of 0 to `n` events each. About 15 in
// 100 lists are left out.
std::string batch_of(Gen& g, std::size_t n) {
    std::vector<std::pair<std::string, std::string>> m;
    for (const char* p : Gen::kProtocolNames) {
        if (!g.chance(0.15))
            m.emplace_back(p, g.odd(0.05) ? g.odd_value() : g.events(p, g.below(n + 1)));
    }
    // A member that is no protocol, with brackets and escaped quotes inside its strings. Skipping
    // it takes a scanner that knows where strings begin and end.
    if (g.chance(0.2))
        m.emplace_back("meta", R"({"x":[1,{"y":"}]\"\\"}],"z":"]"})");
    // Usually repeats a name already added above, here with different events, so the paths must
    // agree on which of the two lists counts.
    if (g.odd(0.05))
        m.emplace_back("flow", g.events("flow", 2));
    return g.object(m);
}

// ---------------------------------------------------------------- tests

TEST(Differential, GeneratedEventListsOfEveryProtocol) {
    Gen g(20240601);
    Tally tally;
    long valid_handled = 0, valid_inputs = 0;
    for (int round = 0; round < 250; ++round) {
        for (const char* name : {"flow", "http", "dns", "tls"}) {
            const Path& p = path(name);
            g.clean = true;
            // At least one event, so an empty list cannot raise the handled rate. `clean` goes off
            // right after, because the inputs that follow are meant to be odd.
            const std::string clean = g.events(name, 1 + g.below(8));
            g.clean = false;
            valid_handled += compare(p, clean, nullptr, tally) ? 1 : 0;
            ++valid_inputs;
            const std::string events = g.events(name, g.below(8));
            compare(p, events, nullptr, tally);
            const auto lists = column_lists(name);
            // A reference into `lists`, whose `c_str()` is passed on, so `lists` must outlive the
            // calls below.
            const std::string& columns = lists[g.below(lists.size())];
            compare(p, events, columns.c_str(), tally);
            compare(p, g.broken(events), g.chance(0.5) ? nullptr : columns.c_str(), tally);
        }
    }
    tally.report("generated");
    // Well-formed lists are what the fast path is for.
    EXPECT_GT(valid_handled, valid_inputs * 9 / 10);
}

TEST(Differential, ListShapesAndWhitespace) {
    Gen g(7);
    Tally tally;
    const std::string event = g.event("flow");
    // Includes lists with stray commas, text after the end, a leading byte order mark and an
    // object in place of the list. Two of the last entries look at strings: a state that differs
    // from another by a trailing NUL, and one with every short escape.
    const std::string shapes[] = {
        "[]",
        " [ ] ",
        "{}",
        "null",
        "1",
        "\"x\"",
        "true",
        "[null]",
        "[1,2]",
        "[[]]",
        "[{}]",
        "[{},{}]",
        "\xEF\xBB\xBF[{}]",
        "\t\r\n[{}]\n",
        "[{}] x",
        "[{}]]",
        "[{},]",
        "[,{}]",
        "[{}",
        "",
        " ",
        "[{}][]",
        "{\"b\":" + event + ",\"a\":" + event + "}",
        "[" + event + " , " + event + "]",
        "{\"x\":[" + event + "]}",
        "[\"\\u0000\"]",
        "[{\"flow\":{\"state\":\"a\"}},{\"flow\":{\"state\":\"a\\u0000\"}}]",
        "[{\"flow\":{\"state\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\"}}]"};
    for (const Path& p : kPaths) {
        for (const std::string& s : shapes) {
            // The names are compared as strings, since `==` on two char pointers would compare
            // addresses. For tagging the second argument holds labels, and the two calls give one
            // and two of them, so lists of either length meet a matching count.
            compare(p, s, p.name == std::string("tag") ? "[0]" : nullptr, tally);
            compare(p, s, p.name == std::string("tag") ? "[0,0]" : "[\"age\",\"url_len\"]", tally);
        }
    }
    tally.report("shapes");
}

// Nesting at the limit (accepted by both paths) and one level deeper.
TEST(Differential, NestingAroundTheLimit) {
    Tally tally;
    for (int total : {999, 1000, 1001}) {
        // The list, the event and the member's value take the first three levels.
        const int inner = total - 2;
        // The list and the event add two levels to the brackets built here: for a total of 1000,
        // `inner` is 998.
        const std::string nested = std::string(inner, '[') + std::string(inner, ']');
        const std::string events = "[{\"flow\":{},\"x\":" + nested + "}]";
        for (const Path& p : kPaths) {
            // The batch object adds one more level, so the totals here are 1000, 1001 and 1002,
            // and this export meets the limit in the first round.
            if (p.name == std::string("meta"))
                compare(p, "{\"flow\":" + events + "}", nullptr, tally);
            else
                compare(p, events, p.name == std::string("tag") ? "[1]" : nullptr, tally);
        }
        // Column lists get the full depth themselves, as nothing is wrapped around them. One event
        // is passed along so that there is a row to select columns for.
        const std::string deep_columns = std::string(total, '[') + std::string(total, ']');
        compare(path("http"), "[{}]", deep_columns.c_str(), tally);
    }
    tally.report("nesting");
}

TEST(Differential, TaggingAndSummaries) {
    Gen g(99);
    Tally tally;
    long valid_handled[2] = {0, 0}, valid_inputs = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = g.below(8);
        g.clean = true;
        const std::string clean = g.events(Gen::kProtocolNames[g.below(4)], n);
        const std::string clean_batch = batch_of(g, 6);
        g.clean = false;
        // Drawn with `clean` off, so about one label in 75 is a string or null: one in ten keeps
        // its draw, and two of the 15 entries are of that kind.
        const std::string good = labels(g, n);
        valid_handled[0] += compare(path("tag"), clean, good.c_str(), tally) ? 1 : 0;
        valid_handled[1] += compare(path("meta"), clean_batch, nullptr, tally) ? 1 : 0;
        ++valid_inputs;
        const std::string events = g.events(Gen::kProtocolNames[g.below(4)], n);
        // Half of the time there is one label too many, which covers a count that does not match
        // the events.
        compare(path("tag"), events, labels(g, g.chance(0.5) ? n + 1 : n).c_str(), tally);
        compare(path("tag"), g.broken(events), good.c_str(), tally);
        compare(path("tag"), events, g.broken(good).c_str(), tally);

        const std::string batch = batch_of(g, 6);
        const auto lists = column_lists("meta");
        compare(path("meta"), batch, nullptr, tally);
        compare(path("meta"), batch, lists[g.below(lists.size())].c_str(), tally);
        compare(path("meta"), g.broken(batch), nullptr, tally);
    }
    tally.report("tag and summary");
    // Of 300 inputs more than 240 must be handled, for tagging and for the summary separately, so
    // a good rate in one cannot cover for the other.
    EXPECT_GT(valid_handled[0], valid_inputs * 8 / 10);
    EXPECT_GT(valid_handled[1], valid_inputs * 8 / 10);
}

// Lists larger than one parsed batch: cut between events, and strings that
// look like a place to cut.
TEST(Differential, ListsSpanningManyBatches) {
    Gen g(4242);
    Tally tally;
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"flow", "http", "dns", "tls"}) {
            // Round 0 is clean, round 1 is clean with misleading strings, and round 2 has odd
            // values and a broken byte.
            g.clean = round != 2;
            std::string events = g.events(name, 900);
            g.clean = false;
            if (round == 1) {  // strings holding "},{" everywhere
                // Both texts are 13 bytes long, so nothing after them shifts. The replacement no
                // longer matches the search text, and starting again at `at + 1` moves through the
                // whole list.
                for (std::size_t at = events.find("\"proto\":\"TCP\""); at != std::string::npos;
                     at = events.find("\"proto\":\"TCP\"", at + 1))
                    events.replace(at, 13, "\"proto\":\"},{\"");
            }
            if (round == 2)  // a broken byte late in the list
                events[events.size() - events.size() / 7] = '\x01';
            // A ',' before the closing bracket, after the last cut.
            const std::string trailing_comma = events.substr(0, events.size() - 1) + ", ]";
            // Declining is required here: a fast path that stops at the last complete event would
            // accept a list that the exact path refuses.
            EXPECT_FALSE(compare(path(name), trailing_comma, nullptr, tally)) << name;
            compare(path("meta"), "{\"flow\":" + trailing_comma + "}", nullptr, tally);
            const bool handled = compare(path(name), events, nullptr, tally);
            if (round != 1) {  // round 1 may or may not meet a false cut first
                // The clean list must be handled and the broken one declined. This catches a fast
                // path that gives up on long lists, which the comparison of results alone would
                // not show.
                EXPECT_EQ(handled, round == 0) << name;
            }
            // The labels must be clean too in round 0, since a single rejected label among 900
            // would make the call fail and the check below with it.
            g.clean = round == 0;
            const bool tagged = compare(path("tag"), events, labels(g, 900).c_str(), tally);
            if (round != 1) {
                EXPECT_EQ(tagged, round == 0) << name;
            }
            g.clean = false;
            compare(path("meta"), "{\"" + std::string(name) + "\":" + events + "}", nullptr, tally);
        }
    }
    // The first event to end a batch's worth of bytes in is the last one, and
    // a ',' follows it: the cut there must not hide the missing element.
    const std::string big_last =
        "[{\"flow\":{}},{\"flow\":{},\"pad\":\"" + std::string(200000, 'x') + "\"}";
    for (const char* name : {"flow", "http", "dns", "tls"}) {
        // The valid ending must be handled, otherwise the two declined ones below could come from
        // the size alone and prove nothing about the comma.
        EXPECT_TRUE(compare(path(name), big_last + "]", nullptr, tally)) << name;
        EXPECT_FALSE(compare(path(name), big_last + ",]", nullptr, tally)) << name;
        EXPECT_FALSE(compare(path(name), big_last + ", ,]", nullptr, tally)) << name;
    }
    tally.report("large lists");
}

// The character scanner that finds where a value ends, against a plain
// reading of the same strings.
TEST(Differential, ValueEndFindsTheClosingBracket) {
    Gen g(5);
    for (int round = 0; round < 2000; ++round) {
        std::string value = "[";
        for (std::size_t i = 0, n = g.below(20); i < n; ++i) {
            if (i != 0)
                value += ",";
            std::string s = "\"";
            for (std::size_t k = 0, m = g.below(90); k < m; ++k) {
                static const char* const kParts[] = {
                    "\\\\", "\\\"", "a", "]", "}", "[", "{", "\\n", "\\u005c", "\xc3\xa9", ","};
                s += g.pick(kParts);
            }
            value += g.chance(0.5) ? s + "\"" : "{\"k\":" + s + "\",\"l\":[{}]}";
        }
        value += "]";
        // Up to 69 spaces after the value vary how much text follows the closing bracket, so the
        // end is looked for at many distances from the end of the buffer.
        const std::string text = "{\"x\":" + value + std::string(g.below(70), ' ') + "}";
        // The value starts at index 5, after {"x": and the result is the index just past its
        // closing bracket. For the value [] that is 5 + 2 = 7, where the outer brace stands.
        EXPECT_EQ(netfeat::fast::value_end(text.data(), text.size(), 5), 5 + value.size()) << text;
    }
}

// Returns bare file names, so callers add the directory again. A directory that cannot be opened
// gives an empty list, which the conformance test turns into a skip.
std::vector<std::string> directory_files(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                files.push_back(name);
        }
        closedir(d);
    }
    // `readdir` returns entries in no set order; sorting gives each run the same sequence of
    // inputs.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Differential, JsonConformanceSuite) {
    const std::string data = netfeat_test::shared_data_dir();
    const auto files = directory_files(data + "/json-suite");
    if (data.empty() || files.empty())
        GTEST_SKIP() << "the JSON conformance suite is not there";
    Tally tally;
    for (const std::string& file : files) {
        // The text is pasted into the inputs below without escaping, so an invalid file can close
        // a bracket early or leave a string open. That is wanted, as both paths must then judge
        // the whole in the same way.
        const std::string text = netfeat_test::read_file(data + "/json-suite/" + file);
        for (const Path& p : kPaths) {
            const bool tag = p.name == std::string("tag");
            compare(p, text, tag ? "[0]" : nullptr, tally);
            compare(p, "[" + text + "]", tag ? "[0]" : nullptr, tally);
            // Puts the document where a flow section and a DNS name belong, so it is read as a
            // member value and not as a list.
            compare(p, "[{\"flow\":" + text + ",\"dns\":{\"rrname\":" + text + "}}]",
                    tag ? "[1]" : nullptr, tally);
            if (tag)
                compare(p, "[{}]", text.c_str(), tally);
            else
                compare(p, "[{}]", text.c_str(), tally);
        }
        // Uses the document as a source address and once more under a name that is no protocol, so
        // it also stands where the summary has no event list to read.
        compare(path("meta"), "{\"flow\":[{\"src_ip\":" + text + "}],\"x\":" + text + "}", nullptr,
                tally);
    }
    tally.report("conformance suite");
}

TEST(Differential, RealMonitorLogs) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "the monitor logs are not there";
    Tally tally;
    Gen g(1);
    for (const std::string& log : netfeat_test::monitor_logs(data)) {
        const std::string text = netfeat_test::read_file(log);
        std::map<std::string, std::string> lists;  // by protocol, plus "all"
        std::map<std::string, std::size_t> counts;
        std::size_t start = 0;
        while (start < text.size()) {
            // A last line without a newline runs to the end of the text. `start` then passes the
            // size, which ends the loop.
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty())
                continue;
            for (const char* p : Gen::kProtocolNames) {
                // Sorts lines by a plain text search, which needs the member written without a
                // space after the colon. Every non-empty line also goes into "all", whatever its
                // type.
                if (line.find(std::string("\"event_type\":\"") + p + "\"") != std::string::npos) {
                    std::string& list = lists[p];
                    list += list.empty() ? "[" : ",";
                    list += line;
                    ++counts[p];
                }
            }
            std::string& all = lists["all"];
            all += all.empty() ? "[" : ",\n";
            all += line;
            ++counts["all"];
        }
        std::string batch = "{";
        for (auto& [name, list] : lists) {
            list += "]";
            // "all" is not an export, so `path` would throw for it, and adding it to the batch
            // would introduce a name that is no protocol.
            if (name != "all") {
                EXPECT_TRUE(compare(path(name), list, nullptr, tally)) << log << " " << name;
                batch += std::string(batch.size() > 1 ? "," : "") + "\"" + name + "\":" + list;
            }
            // Every list, "all" included, also goes through these two exports, so they meet real
            // events of other protocols.
            compare(path("flow"), list, nullptr, tally);
            compare(path("dns"), list, nullptr, tally);
            g.clean = true;
            // Real events must take the fast path, so the labels have to be clean and as many as
            // the events in this list, which is what `counts` was kept for.
            EXPECT_TRUE(compare(path("tag"), list, labels(g, counts[name]).c_str(), tally))
                << log << " " << name;
            g.clean = false;
        }
        batch += "}";
        EXPECT_TRUE(compare(path("meta"), batch, nullptr, tally)) << log;
    }
    tally.report("monitor logs");
}

}  // namespace
