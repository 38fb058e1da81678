/*
 * Generates synthetic network-monitor logs as JSON text that depends on the seed and the options.
 * One event at a time, generate() picks a protocol, and write_event() moves the clock, draws a
 * dialect and decides whether the event is unusual before a per-protocol writer appends the
 * object. The writers share one Context, whose random stream, clock, packet counter and running
 * port scan carry over between events, so the order of draws is part of the output: adding,
 * removing or reordering one changes what follows for a given seed. Finished text goes to the
 * caller's sink in pieces, and unusual events can also be reported through a truth callback.
 */
#include "generator.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace netfeat_gen {
namespace {

// xoshiro256** seeded through splitmix64: fixed, documented algorithms, so a
// seed means the same sequence everywhere. Every choice derives from next()
// by integer arithmetic only.
class Rng {
  public:
    // Four successive splitmix64 outputs fill the state. The mixing maps distinct inputs to
    // distinct outputs, so at most one word can be zero. That matters because an all-zero state
    // would make next() return zero for good.
    explicit Rng(std::uint64_t seed) {
        for (auto& word : state_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }

    // The result is computed from the old state_[1] before the state moves on. The xor steps feed
    // on each other's new values, so their order is part of the algorithm and of the sequence a
    // seed gives.
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // A value in [0, n) by the multiply-shift reduction (n > 0).
    std::uint64_t below(std::uint64_t n) {
        // The high half of the 128-bit product is the result: with next() at 2^63 and n = 10 the
        // product is 10 * 2^63, and shifting by 64 leaves 5. One draw is used whatever n is, which
        // keeps the stream in step.
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }

    // A value in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        // For the full 64-bit range hi - lo + 1 would wrap to 0 and below(0) would return 0 each
        // time, so the raw draw is returned. Callers must keep lo <= hi.
        if (hi - lo == UINT64_MAX) {
            return next();
        }
        return lo + below(hi - lo + 1);
    }

    // True with probability per_mille / 1000.
    bool permille(std::uint64_t per_mille) { return below(1000) < per_mille; }

    // True with probability p, compared as a 53-bit fixed-point fraction.
    bool chance_of(std::uint64_t threshold53) { return (next() >> 11) < threshold53; }

    // The array length enters the draw, so lengthening a table changes which entries existing
    // seeds pick, even among the old ones.
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& items) {
        return items[below(N)];
    }

    // A magnitude spread over decades: a value in [10^lo_digits, 10^hi_digits).
    std::uint64_t decades(unsigned lo_digits, unsigned hi_digits) {
        // The digit count is drawn first and the value second, so small and large magnitudes are
        // equally likely. decades(1, 5) picks a power from 10 to 10,000 and ends between 10 and
        // 99,999. hi_digits must exceed lo_digits and be at most 19, since low * 10 would overflow
        // beyond that.
        const unsigned digits = lo_digits + static_cast<unsigned>(below(hi_digits - lo_digits));
        std::uint64_t low = 1;
        for (unsigned i = 0; i < digits; ++i) {
            low *= 10;
        }
        return between(low, low * 10 - 1);
    }

  private:
    // k must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined
    // for this type.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> state_{};
};

// Turns a rate into the integer that chance_of() compares with a 53-bit draw. 0.5 becomes 2^52, 0
// can never be hit, and 1 becomes 2^53, above the largest draw, so it is hit every time.
std::uint64_t fraction_threshold(double p) {
    // Written as a negated >= so that NaN, for which comparisons are false, is rejected too.
    if (!(p >= 0.0) || p > 1.0) {
        throw std::invalid_argument("a rate must lie between 0 and 1");
    }
    return static_cast<std::uint64_t>(p * 9007199254740992.0);  // p * 2^53
}

// ---------------------------------------------------------------------------
// Text output

class Out {
  public:
    // Keeps a reference and appends to the caller's string, which must outlive this object.
    // Several Out objects may write to one string in turn, as append_num() does with a temporary
    // one.
    explicit Out(std::string& text) : s_(text) {}

    void raw(std::string_view text) { s_.append(text); }
    void ch(char c) { s_.push_back(c); }

    // Names are written as they stand, so they must need no JSON escaping. The colon is included,
    // and the caller has to write the value next.
    void key(std::string_view name) {
        s_.push_back('"');
        s_.append(name);
        s_.append("\":", 2);
    }

    // A text value; `escape_slashes` writes '/' as "\/", as older monitors did.
    void str(std::string_view value, bool escape_slashes = false) {
        // Apart from the optional slash rule nothing is escaped here. Quotes, backslashes and
        // control characters must already be JSON escapes in the value, which lets callers place
        // chosen escapes in the output.
        s_.push_back('"');
        if (escape_slashes) {
            for (char c : value) {
                if (c == '/') {
                    s_.push_back('\\');
                }
                s_.push_back(c);
            }
        } else {
            s_.append(value);
        }
        s_.push_back('"');
    }

    void num(std::uint64_t value) {
        // The digits are built from the end of the buffer backwards. A 64-bit value has at most 20
        // digits, so 24 bytes suffice, and the do loop still writes one '0' for zero.
        char buffer[24];
        char* end = buffer + sizeof buffer;
        char* p = end;
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        s_.append(p, static_cast<std::size_t>(end - p));
    }

    void boolean(bool value) { s_.append(value ? "true" : "false"); }

    // The member functions leave a comma behind each value, so a writer needn't know which member
    // comes last; close() turns the final comma into the bracket.
    void member(std::string_view name, std::string_view value, bool escape_slashes = false) {
        key(name);
        str(value, escape_slashes);
        ch(',');
    }
    void member(std::string_view name, std::uint64_t value) {
        key(name);
        num(value);
        ch(',');
    }
    // Has a name of its own because a bool passed to member() would convert to an integer and come
    // out as 1 or 0.
    void member_bool(std::string_view name, bool value) {
        key(name);
        boolean(value);
        ch(',');
    }

    // Replaces a trailing ',' by `closer`, or appends it.
    void close(char closer) {
        // After {"a":1, the comma becomes the brace, giving {"a":1}. An object or array without
        // members ends in its opening bracket, so the closer is appended and gives {} or []. No
        // comma follows, so a nested value needs one from the caller.
        if (!s_.empty() && s_.back() == ',') {
            s_.back() = closer;
        } else {
            s_.push_back(closer);
        }
    }

    // Direct access for the append_ helpers, which write inside a string value whose quotes the
    // caller places itself.
    std::string& text() { return s_; }

  private:
    std::string& s_;
};

void append_num(std::string& s, std::uint64_t value) {
    Out(s).num(value);
}

// Digits are stored lowest first and copied out in reverse. For 7 with width 2 the loop stores
// '7', then '0' because n is still below the width, and the result is 07. Wider values are kept
// whole; the width must not exceed the 24-byte buffer.
void append_padded(std::string& s, std::uint64_t value, int width) {
    char buffer[24];
    int n = 0;
    do {
        buffer[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < width);
    while (n > 0) {
        s.push_back(buffer[--n]);
    }
}

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& s, Rng& rng, std::size_t digits) {
    for (std::size_t i = 0; i < digits; ++i) {
        s.push_back(kHex[rng.below(16)]);
    }
}

void append_base64(std::string& s, Rng& rng, std::size_t chars) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < chars; ++i) {
        s.push_back(alphabet[rng.below(64)]);
    }
}

// The first character of a call comes from the 26 letters alone, as the digits stand at the end of
// the alphabet. Labels and path segments built this way thus start with a letter.
void append_lower(std::string& s, Rng& rng, std::size_t chars) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < chars; ++i) {
        s.push_back(alphabet[rng.below(i == 0 ? 26 : 36)]);
    }
}

// ---------------------------------------------------------------------------
// Time: microseconds since the epoch, written in the monitor's local form
// 2024-04-18T18:43:15.391346+0200.

void append_timestamp(std::string& s, std::int64_t utc_micros, int offset_minutes) {
    // The offset is added before the date is split up, so the date itself can change with the
    // zone. The remainders below must not be negative, which holds as long as the local time is
    // not before 1970.
    const std::int64_t local = utc_micros + std::int64_t{offset_minutes} * 60'000'000;
    std::int64_t seconds = local / 1'000'000;
    const std::int64_t micros = local % 1'000'000;
    std::int64_t days = seconds / 86400;
    std::int64_t in_day = seconds % 86400;
    // Civil date from days since 1970-01-01 (all our dates are after 1970).
    days += 719468;
    // Years are counted from 1 March here, so the leap day falls at a year's end, and 146097 days
    // make one 400-year era. For 18 April 2024, 19831 days after the epoch, days is 739299: era 5,
    // doe 8814, yoe 24, doy 48, mp 1, which gives day 18 and month 4 of 2024.
    const std::int64_t era = days / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began in the previous calendar
    // year, so the year has to be raised by one for them.
    if (month <= 2) {
        ++year;
    }
    append_padded(s, static_cast<std::uint64_t>(year), 4);
    s.push_back('-');
    append_padded(s, static_cast<std::uint64_t>(month), 2);
    s.push_back('-');
    append_padded(s, static_cast<std::uint64_t>(day), 2);
    s.push_back('T');
    append_padded(s, static_cast<std::uint64_t>(in_day / 3600), 2);
    s.push_back(':');
    append_padded(s, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
    s.push_back(':');
    append_padded(s, static_cast<std::uint64_t>(in_day % 60), 2);
    s.push_back('.');
    append_padded(s, static_cast<std::uint64_t>(micros), 6);
    // Sign and size are written separately, since dividing a negative offset would give negative
    // parts. -300 becomes -0500 and 330 becomes +0530.
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    s.push_back(offset_minutes < 0 ? '-' : '+');
    append_padded(s, static_cast<std::uint64_t>(magnitude / 60), 2);
    append_padded(s, static_cast<std::uint64_t>(magnitude % 60), 2);
}

// ---------------------------------------------------------------------------
// Vocabulary seen in real monitor logs.

const std::array<const char*, 24> kHosts{"api.openweathermap.org",
                                         "ctldl.windowsupdate.com",
                                         "www.google.com",
                                         "t.me",
                                         "api.ipify.org",
                                         "windows.msn.com",
                                         "ocsp.digicert.com",
                                         "deb.debian.org",
                                         "security.debian.org",
                                         "login.live.com",
                                         "www.bing.com",
                                         "cdn.jsdelivr.net",
                                         "update.googleapis.com",
                                         "settings-win.data.microsoft.com",
                                         "github.com",
                                         "objects.githubusercontent.com",
                                         "r3.o.lencr.org",
                                         "connectivitycheck.gstatic.com",
                                         "detectportal.firefox.com",
                                         "www.msftconnecttest.com",
                                         "prottahobarta.com",
                                         "fonts.gstatic.com",
                                         "example.org",
                                         "wpad.partridgecliff.com"};

// Table entries go into the JSON without escaping, so a new one must contain no quote, backslash
// or control character. The declared size must match the list: spare slots would hold null
// pointers, which pick() could hand to code that expects text.
const std::array<const char*, 10> kUserAgents{
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Microsoft-CryptoAPI/10.0",
    "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.0)",
    "Debian APT-HTTP/1.3 (2.6.1)",
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "curl/7.88.1",
    "Microsoft-Delivery-Optimization/10.0",
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/52.0.2743.116 Safari/537.36",
    "python-requests/2.28.1",
    "Go-http-client/1.1"};

const std::array<const char*, 10> kContentTypes{"text/html",
                                                "application/json",
                                                "application/vnd.ms-cab-compressed",
                                                "application/ocsp-response",
                                                "text/plain",
                                                "image/png",
                                                "application/octet-stream",
                                                "text/xml",
                                                "application/x-debian-package",
                                                "text/html; charset=UTF-8"};

const std::array<const char*, 12> kPathWords{"data",   "2.5",   "weather", "msdownload",
                                             "update", "v3",    "static",  "trustedr",
                                             "en",     "dists", "main",    "index.php"};

const std::array<const char*, 8> kFlowbits{
    "ET.Evil",         "ET.DROPIP",     "ET.http.javaclient", "ET.MSSQL",
    "ET.gadu.welcome", "LL.verify_ssl", "ET.BotccIP",         "et.IE7.NoRef.NoCookie"};

const std::array<const char*, 7> kTcpStates{"closed",    "established", "close_wait", "syn_sent",
                                            "fin_wait2", "time_wait",   "last_ack"};

const std::array<const char*, 6> kSubjects{
    "C=US, ST=WA, L=Redmond, O=Microsoft Corporation, CN=*.msn.com",
    "CN=t.me",
    "C=US, ST=California, L=Mountain View, O=Google LLC, CN=www.google.com",
    "CN=api.ipify.org",
    "C=US, ST=California, L=San Francisco, O=GitHub, Inc., CN=github.com",
    "CN=*.openweathermap.org"};

const std::array<const char*, 5> kIssuers{
    "C=US, O=Microsoft Corporation, CN=Microsoft Azure TLS Issuing CA 05",
    "C=US, O=Let's Encrypt, CN=R3", "C=US, O=Google Trust Services LLC, CN=GTS CA 1C3",
    "C=US, O=DigiCert Inc, CN=DigiCert TLS RSA SHA256 2020 CA1",
    "C=GB, ST=Greater Manchester, L=Salford, O=Sectigo Limited, CN=Sectigo RSA Domain "
    "Validation Secure Server CA"};

// ---------------------------------------------------------------------------
// Events

// Older monitors wrote no community_id or fingerprints and escaped '/';
// the middle generation mixes DNS query and answer formats; the current one
// writes everything.
enum class Dialect { legacy, middle, modern };

// State shared by the events of one run. generate() fills the first four fields by position, so
// their order must stay in step with that initializer; the fields after them rely on their
// defaults.
struct Context {
    Rng rng;
    // A threshold for Rng::chance_of(). At zero write_event() skips the draw altogether, so a run
    // without unusual events follows a different random sequence from one with a tiny rate.
    std::uint64_t unusual_threshold;
    std::int64_t clock_micros;  // the log's current write time
    int offset_minutes;
    // Grows by 1 to 40 with each http, dns or tls event; flow events neither write nor move it.
    std::uint64_t pcap_cnt = 0;
    bool all_kinds = false;      // Kinds::all
    // Points to a string literal, so it stays valid after the event. Null means ordinary, and a
    // writer sets it where the event really shows the oddity, not merely because one was asked
    // for.
    const char* kind = nullptr;  // what the event being written has unusual
    // A port scan in progress: the flows still to write, from one source to
    // one target, port after port.
    std::uint64_t scan_left = 0;
    // These two and scan_port are fixed when a scan starts and stay the same for its probes; they
    // carry meaning while scan_left is above zero.
    std::string scan_src{}, scan_dest{};
    std::uint64_t scan_port = 0;
};

// src is the sender of what the event describes. make_endpoints() puts the client there, and
// write_dns() swaps the two sides for answers.
struct Endpoints {
    std::string src_ip, dest_ip;
    std::uint64_t src_port = 0, dest_port = 0;
    bool ipv6 = false;
};

// Internal addresses are 10.4.16.x to 10.4.19.x in 60 percent of cases and 192.168.1.x otherwise.
// Other addresses start with 1 to 223, which keeps them below the multicast range. The last number
// runs from 1 to 254 in both cases.
void append_ipv4(std::string& s, Rng& rng, bool internal) {
    if (internal) {
        if (rng.permille(600)) {
            s.append("10.4.");
            append_num(s, rng.between(16, 19));
        } else {
            s.append("192.168.1");
        }
    } else {
        append_num(s, rng.between(1, 223));
        s.push_back('.');
        append_num(s, rng.below(256));
        s.push_back('.');
        append_num(s, rng.below(256));
    }
    s.push_back('.');
    append_num(s, rng.between(1, 254));
}

// Writes eight groups of four digits with no :: shortening. A link-local address has zeros in
// groups 1 to 3, so it reads fe80:0000:0000:0000 followed by four random groups.
void append_ipv6(std::string& s, Rng& rng, bool link_local) {
    s.append(link_local ? "fe80" : "2a02");
    for (int group = 1; group < 8; ++group) {
        s.push_back(':');
        if (link_local && group < 4) {
            s.append("0000");
        } else {
            append_hex(s, rng, 4);
        }
    }
}

// Draws the client and server of one connection; the server gets server_port and the client a port
// from 1024 up. Without allow_ipv6 the first draw is skipped.
Endpoints make_endpoints(Rng& rng, std::uint64_t server_port, bool allow_ipv6) {
    Endpoints e;
    e.ipv6 = allow_ipv6 && rng.permille(40);
    const bool inbound = rng.permille(300);  // a scan from outside
    std::string client, server;
    if (e.ipv6) {
        append_ipv6(client, rng, true);
        append_ipv6(server, rng, rng.permille(500));
    } else {
        // The two flags are opposites, so an IPv4 connection joins one internal and one external
        // address: usually the inside client goes out, and in 30 percent of cases an outside
        // client comes in.
        append_ipv4(client, rng, !inbound);
        append_ipv4(server, rng, inbound);
    }
    e.src_ip = std::move(client);
    e.dest_ip = std::move(server);
    e.src_port = rng.between(1024, 65535);
    e.dest_port = server_port;
    return e;
}

// Opens the event object and writes the members the protocols share. The object is left open with
// a trailing comma, so the caller can go on with members and must close it. app_event is true for
// http, dns and tls, and ports is false for ICMP.
void write_header(Context& ctx, Out& out, Dialect dialect, const char* event_type,
                  const Endpoints& ends, const char* proto, bool ports, bool app_event) {
    Rng& rng = ctx.rng;
    out.ch('{');
    out.key("timestamp");
    out.ch('"');
    append_timestamp(out.text(), ctx.clock_micros, ctx.offset_minutes);
    out.raw("\",");
    // The id stays below 2^51, so a reader that stores JSON numbers as doubles still gets it
    // exactly.
    out.member("flow_id", rng.between(1ULL << 44, (1ULL << 51) - 1));
    if (app_event && dialect == Dialect::modern && rng.permille(100)) {
        out.member_bool("alerted", rng.permille(300));
    }
    if (app_event) {
        ctx.pcap_cnt += rng.between(1, 40);
        out.member("pcap_cnt", ctx.pcap_cnt);
    }
    out.member("event_type", event_type);
    out.member("src_ip", ends.src_ip);
    if (ports) {
        out.member("src_port", ends.src_port);
    }
    out.member("dest_ip", ends.dest_ip);
    if (ports) {
        out.member("dest_port", ends.dest_port);
    }
    out.member("proto", proto);
}

// Random text of the right shape, not a hash of the endpoints: 27 characters and a '=' are the
// length base64 gives a 20-byte digest. Two events with the same addresses therefore don't share
// an id.
void write_community_id(Out& out, Rng& rng) {
    out.key("community_id");
    out.raw("\"1:");
    append_base64(out.text(), rng, 27);
    out.raw("=\",");
}

void write_metadata(Out& out, Rng& rng) {
    out.key("metadata");
    out.raw("{\"flowbits\":[");
    // The flowbits are drawn independently, so one name can occur twice in the list.
    const std::uint64_t n = rng.between(1, 3);
    for (std::uint64_t i = 0; i < n; ++i) {
        out.str(rng.pick(kFlowbits));
        out.ch(',');
    }
    // The comma after the last name becomes the bracket; the raw text then closes the metadata
    // object and leaves the comma the next member needs.
    out.close(']');
    out.raw("},");
}

// One probe of a port scan: a SYN from the scanner to the next port of its
// target, unanswered or refused with a reset. Each flow alone looks like any
// short failed connection; the scan is their number from one source.
void write_scan_flow(Context& ctx, Out& out, Dialect dialect) {
    // Relies on write_flow() having set the scan fields and already counted this probe. Port,
    // outcome and times are drawn afresh per probe, so a scan may hit one port twice.
    Rng& rng = ctx.rng;
    Endpoints ends;
    ends.src_ip = ctx.scan_src;
    ends.dest_ip = ctx.scan_dest;
    ends.src_port = ctx.scan_port;  // a SYN scanner keeps its source port
    ends.dest_port = rng.between(1, 1023);
    write_header(ctx, out, dialect, "flow", ends, "TCP", true, false);
    // This one draw decides the packet and byte counts, both states and the TCP flags together, so
    // that they agree with each other.
    const bool refused = rng.permille(300);
    // The flow ended up to a minute before it was logged and lasted under a millisecond, hence the
    // age of 0 below.
    const std::int64_t end = ctx.clock_micros - static_cast<std::int64_t>(rng.below(60'000'000));
    const std::int64_t start = end - static_cast<std::int64_t>(rng.below(1000));
    out.key("flow");
    out.ch('{');
    out.member("pkts_toserver", 1);
    out.member("pkts_toclient", refused ? 1 : 0);
    out.member("bytes_toserver", rng.permille(500) ? 58 : 60);
    out.member("bytes_toclient", refused ? 54 : 0);
    out.key("start");
    out.ch('"');
    append_timestamp(out.text(), start, ctx.offset_minutes);
    out.raw("\",");
    out.key("end");
    out.ch('"');
    append_timestamp(out.text(), end, ctx.offset_minutes);
    out.raw("\",");
    out.member("age", 0);
    out.member("state", refused ? "closed" : "new");
    out.member("reason", "timeout");
    if (dialect != Dialect::legacy) {
        out.member_bool("alerted", false);
    }
    out.close('}');
    out.ch(',');
    if (dialect == Dialect::modern) {
        write_community_id(out, rng);
    }
    out.key("tcp");
    out.ch('{');
    // The hex flags of both directions combined: SYN is 02 and the refusal's RST with ACK is 14,
    // which together make 16. Without an answer only the 02 of the scanner remains.
    out.member("tcp_flags", refused ? "16" : "02");
    out.member("tcp_flags_ts", "02");
    out.member("tcp_flags_tc", refused ? "14" : "00");
    if (dialect != Dialect::legacy) {
        out.member_bool("syn", true);
        if (refused) {
            out.member_bool("rst", true);
            out.member_bool("ack", true);
        }
        out.member("state", refused ? "closed" : "syn_sent");
    }
    out.close('}');
    out.ch(',');
    out.close('}');
    // Set for each probe, so the truth callback is told about the whole scan and not just the
    // event that started it.
    ctx.kind = "scan";
}

void write_flow(Context& ctx, Out& out, Dialect dialect, bool unusual) {
    Rng& rng = ctx.rng;
    // The conditions are tested before the draw, so without all_kinds no random number is spent
    // here. An unusual flow that doesn't start a scan goes on to the switch below.
    if (ctx.all_kinds && unusual && ctx.scan_left == 0 && rng.permille(25)) {
        // A scan starts: 10 to 30 probes from one outside address to one
        // inside host, written one after the other.
        ctx.scan_left = rng.between(10, 30);
        // The address helpers append, so the text of an earlier scan has to be cleared first.
        ctx.scan_src.clear();
        append_ipv4(ctx.scan_src, rng, false);
        ctx.scan_dest.clear();
        append_ipv4(ctx.scan_dest, rng, true);
        ctx.scan_port = rng.between(1024, 65535);
    }
    // The event that starts a scan is also its first probe: scan_left is drawn and at once
    // lowered, so a draw of 10 yields ten flows. Later probes come through here even when the
    // event was not drawn as unusual, because generate() keeps choosing flow until the count is
    // zero.
    if (ctx.scan_left > 0) {
        --ctx.scan_left;
        write_scan_flow(ctx, out, dialect);
        return;
    }
    const std::uint64_t p = rng.below(1000);
    const char* proto = p < 600 ? "TCP" : p < 950 ? "UDP" : "ICMP";
    const bool tcp = p < 600, udp = p >= 600 && p < 950, icmp = p >= 950;

    const char* app_proto = nullptr;
    std::uint64_t port = rng.between(1, 1023);
    if (tcp) {
        static const std::array<const char*, 6> apps{"http", "tls", "tls", "smb", "failed", "ssh"};
        static const std::array<std::uint64_t, 6> ports{80, 443, 443, 445, 23, 22};
        // Six of the eight outcomes name a service with its port from the parallel tables; 6 and 7
        // keep the random low port and leave app_proto null, so the member is not written. TLS
        // stands twice to be drawn twice as often.
        const std::uint64_t i = rng.below(8);
        if (i < 6) {
            app_proto = apps[i];
            port = ports[i];
        }
    } else if (udp) {
        const std::uint64_t i = rng.below(6);
        if (i < 3) {
            app_proto = "dns";
            port = 53;
        } else if (i == 3) {
            app_proto = "failed";
            port = 1900;
        } else if (i == 4 && dialect == Dialect::modern) {
            app_proto = "unknown";
        }
    }
    const Endpoints ends = make_endpoints(rng, port, true);
    // The name can be settled only now, because make_endpoints() decides whether the flow uses
    // IPv6.
    if (icmp) {
        proto = ends.ipv6 ? "IPv6-ICMP" : "ICMP";
    }
    write_header(ctx, out, dialect, "flow", ends, proto, !icmp, false);
    if (icmp) {
        const bool echo = rng.permille(700);
        out.member("icmp_type", echo ? 8 : rng.below(14));
        out.member("icmp_code", 0);
        if (echo && rng.permille(600)) {
            out.member("response_icmp_type", 0);
            out.member("response_icmp_code", 0);
        }
    }
    // Older dialects put app_proto before the flow object; the modern one puts it after, next to
    // the community id. The two places exclude each other, so the member appears once at most.
    if (app_proto != nullptr && dialect != Dialect::modern) {
        out.member("app_proto", app_proto);
    }

    // State: new flows have seen one side only; closed ones are TCP.
    const std::uint64_t s = rng.below(100);
    // For TCP this gives 25 percent new, 45 percent established and 30 percent closed. Other
    // protocols have no closed state, so their share goes to established.
    const char* state = s < 25 ? "new" : (s < 70 || !tcp) ? "established" : "closed";
    const char* reason = rng.permille(850) ? "timeout" : "shutdown";
    std::uint64_t pkts_ts = rng.permille(700) ? rng.between(1, 30) : rng.decades(1, 5);
    // A new flow has no packets from the server, so its byte count below is zero as well.
    // Otherwise at least one packet came back.
    std::uint64_t pkts_tc = std::strcmp(state, "new") == 0 ? 0 : rng.between(1, pkts_ts + 20);
    // Bytes are packets times one average size of 54 to 1500, which keeps the two counts plausible
    // together. The switch below may then override single values.
    std::uint64_t bytes_ts = pkts_ts * rng.between(54, 1500);
    std::uint64_t bytes_tc = pkts_tc * rng.between(54, 1500);
    std::uint64_t age = rng.permille(600) ? rng.below(3) : rng.between(3, 3600);
    if (unusual) {
        // Case 5, the default, can be drawn only with all_kinds. The reduced range keeps the other
        // five equally likely without it.
        switch (ctx.all_kinds ? rng.below(6) : rng.below(5)) {
            case 0:
                // From 10^12 to just under 10^19: the upper part lies beyond the signed 64-bit
                // maximum of about 9.2 * 10^18 but still fits an unsigned number.
                bytes_tc = rng.decades(12, 19);
                ctx.kind = "huge_bytes_toclient";
                break;
            case 1:
                // Within 1000 of the largest unsigned 64-bit value, so adding even a modest count
                // to it would wrap.
                bytes_ts = UINT64_MAX - rng.below(1000);
                pkts_ts = rng.decades(9, 15);
                ctx.kind = "huge_bytes_toserver";
                break;
            case 2:
                age = rng.decades(7, 10);
                ctx.kind = "huge_age";
                break;
            case 3:
                state = rng.permille(500) ? "bypassed" : "unknown";
                ctx.kind = "rare_state";
                break;
            case 4:
                reason = rng.permille(500) ? "forced" : "unknown";
                ctx.kind = "rare_reason";
                break;
            default:
                // Exfiltration: a long upload of 0.3 to 20 GB in full-size
                // segments, answered by bare acknowledgements.
                bytes_ts = rng.between(300'000'000, 20'000'000'000);
                // The counts are derived from each other to stay consistent. An upload of
                // 1,460,000,000 bytes in 1460-byte segments is 1,000,000 packets; acknowledging
                // every second one gives 500,000, and at 54 bytes those make 27,000,000 bytes
                // back.
                pkts_ts = bytes_ts / rng.between(1200, 1460);
                pkts_tc = pkts_ts / rng.between(2, 4);
                bytes_tc = pkts_tc * rng.between(54, 66);
                age = rng.between(600, 14400);
                state = tcp ? "closed" : "established";
                ctx.kind = "exfiltration";
                break;
        }
    }
    const std::int64_t end = ctx.clock_micros - static_cast<std::int64_t>(rng.below(600'000'000));
    // The age is taken modulo 100,000 seconds so that a huge one can't push the start before 1970,
    // which append_timestamp() can't handle. An age of 12,345,678 starts the flow 45,678 seconds
    // before its end, while the age member keeps the full number.
    const std::int64_t start = end - static_cast<std::int64_t>(age % 100'000) * 1'000'000 -
                               static_cast<std::int64_t>(rng.below(1'000'000));

    out.key("flow");
    out.ch('{');
    out.member("pkts_toserver", pkts_ts);
    out.member("pkts_toclient", pkts_tc);
    out.member("bytes_toserver", bytes_ts);
    out.member("bytes_toclient", bytes_tc);
    out.key("start");
    out.ch('"');
    append_timestamp(out.text(), start, ctx.offset_minutes);
    out.raw("\",");
    out.key("end");
    out.ch('"');
    append_timestamp(out.text(), end, ctx.offset_minutes);
    out.raw("\",");
    out.member("age", age);
    out.member("state", state);
    out.member("reason", reason);
    if (dialect != Dialect::legacy) {
        out.member_bool("alerted", rng.permille(20));
    }
    if (dialect == Dialect::modern && app_proto != nullptr && rng.permille(600)) {
        out.member("tx_cnt", rng.between(1, 4));
    }
    out.close('}');
    out.ch(',');

    if (dialect == Dialect::modern) {
        write_community_id(out, rng);
        if (app_proto != nullptr) {
            out.member("app_proto", app_proto);
        }
    }
    if (dialect != Dialect::legacy && rng.permille(80)) {
        write_metadata(out, rng);
    }
    if (tcp) {
        out.key("tcp");
        out.ch('{');
        static const std::array<const char*, 7> names{"fin", "syn", "rst", "psh",
                                                      "ack", "urg", "ecn"};
        // The client's flags always hold SYN; the mask 0x1d lets the draw add FIN, RST, PSH and
        // ACK. The server's start from SYN with ACK, and are zero when it sent no packets.
        std::uint64_t flags_ts = 0x02 | (rng.below(32) & 0x1d);
        std::uint64_t flags_tc = pkts_tc == 0 ? 0 : (0x12 | (rng.below(32) & 0x0d));
        if (dialect == Dialect::legacy && rng.permille(500)) {
            flags_ts = flags_tc = 0;
        }
        // The union of both directions drives the named flags. 0x1b from the client and 0x1a from
        // the server give 0x1b, whose bits 0, 1, 3 and 4 are written as fin, syn, psh and ack. The
        // table's order is the bit order.
        const std::uint64_t flags = flags_ts | flags_tc;
        auto hex2 = [&](std::string_view name, std::uint64_t value) {
            out.key(name);
            out.ch('"');
            // The shift binds tighter than the mask, so this takes the high four bits first and
            // the next line the low four.
            out.ch(kHex[value >> 4 & 15]);
            out.ch(kHex[value & 15]);
            out.raw("\",");
        };
        hex2("tcp_flags", flags);
        hex2("tcp_flags_ts", flags_ts);
        hex2("tcp_flags_tc", flags_tc);
        if (dialect != Dialect::legacy) {
            for (std::size_t bit = 0; bit < names.size(); ++bit) {
                if (flags >> bit & 1) {
                    out.member_bool(names[bit], true);
                }
            }
            out.member("state", rng.pick(kTcpStates));
        }
        out.close('}');
        out.ch(',');
    }
    out.close('}');
}

void append_url_path(std::string& s, Rng& rng, std::size_t target) {
    do {
        s.push_back('/');
        if (rng.permille(700)) {
            s.append(rng.pick(kPathWords));
        } else {
            append_lower(s, rng, rng.between(3, 16));
        }
    } while (s.size() < target && rng.permille(600));
}

void write_http(Context& ctx, Out& out, Dialect dialect, bool unusual) {
    Rng& rng = ctx.rng;
    const bool rtsp = rng.permille(15);
    const std::uint64_t port = rtsp ? 554 : rng.permille(900) ? 80 : 8080;
    const Endpoints ends = make_endpoints(rng, port, false);
    write_header(ctx, out, dialect, "http", ends, "TCP", true, true);
    out.member("tx_id", rng.permille(800) ? 0 : rng.between(1, 9));
    if (dialect == Dialect::modern) {
        write_community_id(out, rng);
        out.member("app_proto", "http");
    }
    if (dialect != Dialect::legacy && rng.permille(100)) {
        write_metadata(out, rng);
    }
    const bool slashes = dialect == Dialect::legacy;
    // One draw selects the oddity that the tests below look for: 0 to 4 in the basic set, 5 and 6
    // added by all_kinds, and -1 for an ordinary event. At most one applies, so ctx.kind is set
    // once.
    const int odd = unusual ? static_cast<int>(rng.below(ctx.all_kinds ? 7 : 5)) : -1;

    out.key("http");
    out.ch('{');
    // Drawn even when the hostname is then left out, because RTSP URLs and redirects use it as
    // well.
    const char* host = rng.pick(kHosts);
    if (!rng.permille(30)) {
        out.member("hostname", host);
    }
    if (dialect == Dialect::middle && rng.permille(300)) {
        out.member("http_port", port);
    }
    std::string url;
    if (rtsp) {
        url = "rtsp://";
        url += host;
        url += ":554";
    }
    append_url_path(url, rng, 12);
    if (rng.permille(400)) {
        url.push_back('?');
        append_lower(url, rng, rng.between(1, 8));
        url.push_back('=');
        append_hex(url, rng, rng.between(4, 40));
    }
    if (odd == 0) {  // a very long URL: a crawler, an exploit or exfiltration
        // The target covers the whole URL, path included. Chunks of 41 characters are added until
        // it is reached, so the result may be up to 40 characters longer.
        const std::size_t target = rng.between(1024, 32768);
        url += rng.permille(500) ? "?q=" : "/";
        while (url.size() < target) {
            append_lower(url, rng, 40);
            url.push_back(rng.permille(500) ? '/' : '&');
        }
        ctx.kind = "long_url";
    }
    if (odd == 6) {  // SQL injection in a query string, 150 to 600 bytes
        const std::size_t target = rng.between(150, 600);
        // Quotes, spaces and commas are percent-encoded, so the text needs no JSON escaping. The
        // loop stops 12 bytes short of the target to leave space for the ending.
        url += "?id=1%27%20UNION%20SELECT%20";
        while (url.size() + 12 < target) {
            url += rng.permille(500) ? "NULL%2C" : "CHAR(113)%2C";
        }
        url += "NULL--%20-";
        ctx.kind = "injection_url";
    }
    if (odd == 4) {  // escapes and control characters, as in a path-traversal probe
        url += "\\u0000\\t..\\/..\\/etc\\/passwd\\u00e9\\\"";
        out.member("url", url);
        ctx.kind = "traversal_url";
    } else {
        out.member("url", url, slashes);
    }
    if (odd == 5) {  // a user agent of odd length: a bare tool name, or a JNDI lookup
        static const std::array<const char*, 5> bare{"-", "x", "Go", "Java", "Wget"};
        std::string agent;
        if (rng.permille(500)) {
            agent = rng.pick(bare);
        } else {
            agent = "${jndi:ldap://";
            append_ipv4(agent, rng, false);
            agent += ":1389/";
            append_base64(agent, rng, rng.between(80, 240));
            agent += "}";
        }
        out.member("http_user_agent", agent, slashes);
        ctx.kind = "odd_user_agent";
    } else if (odd == 1) {  // a very long user agent
        std::string agent = "Mozilla/5.0 (";
        const std::size_t target = rng.between(1024, 8192);
        while (agent.size() < target) {
            append_lower(agent, rng, 12);
            agent += "; ";
        }
        // The quotes and the accented letter are already JSON escapes. Slash escaping can still be
        // applied, since it touches only '/' and this ending has none.
        agent += ") \\\"quoted\\\" caf\\u00e9";
        out.member("http_user_agent", agent, slashes);
        ctx.kind = "long_user_agent";
    } else if (!rng.permille(100)) {
        out.member("http_user_agent", rng.pick(kUserAgents), slashes);
    }
    // A request without an answer gets no content type and, unless it was made odd, no status and
    // a length of 0.
    const bool answered = !rng.permille(250);
    if (answered && rng.permille(750)) {
        out.member("http_content_type", rng.pick(kContentTypes), slashes);
    }
    if (rng.permille(150)) {
        if (rng.permille(100)) {  // raw UTF-8, as some clients send it
            out.member("http_refer", "http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.ru/");
        } else {
            std::string refer = "http://";
            refer += rng.pick(kHosts);
            append_url_path(refer, rng, 20);
            out.member("http_refer", refer, slashes);
        }
    }
    static const std::array<const char*, 7> methods{"GET",  "GET", "GET",    "POST",
                                                    "HEAD", "PUT", "OPTIONS"};
    out.member("http_method", rtsp ? (rng.permille(500) ? "OPTIONS" : "DESCRIBE")
                                   : (rng.permille(20) ? "PROPFIND" : rng.pick(methods)));
    out.member("protocol", rtsp ? "RTSP/1.0" : rng.permille(850) ? "HTTP/1.1" : "HTTP/1.0");
    if (odd == 2) {
        // Values around and beyond the three-digit range, up to 4294967496, which is 2^32 + 200: a
        // reader that cuts it to 32 bits would see a plain 200. An odd status is written whether
        // or not the request was answered.
        static const std::array<std::uint64_t, 8> statuses{0,   1,    99,    600,
                                                           999, 1000, 65535, 4294967496ULL};
        out.member("status", rng.pick(statuses));
        ctx.kind = "odd_status";
    } else if (answered && (dialect != Dialect::middle || rng.permille(100))) {
        static const std::array<std::uint64_t, 10> statuses{200, 200, 200, 200, 204,
                                                            301, 302, 304, 404, 500};
        const std::uint64_t status = rng.pick(statuses);
        out.member("status", status);
        if ((status == 301 || status == 302) && rng.permille(700)) {
            std::string target = "https://";
            target += host;
            append_url_path(target, rng, 16);
            out.member("redirect", target, slashes);
        }
    }
    // Answered requests have under 600 bytes in 30 percent of cases, otherwise 100 to 999,999 with
    // the size spread over the decades.
    std::uint64_t length = answered ? (rng.permille(300) ? rng.below(600) : rng.decades(2, 6)) : 0;
    if (odd == 3) {
        length = rng.decades(9, 15);
        ctx.kind = "huge_length";
    }
    out.member("length", length);
    out.close('}');
    out.ch(',');
    out.close('}');
}

std::string domain_name(Rng& rng, bool long_name) {
    std::string name;
    if (long_name) {  // tunnelling-style labels, up to and past the 253-byte limit
        const std::size_t target =
            rng.permille(800) ? rng.between(120, 253) : rng.between(254, 1000);
        // Labels are at most 63 bytes, the DNS limit, and the last one fills the space left. With
        // a target of 120, labels of 50 and 40 bytes plus dots make 92, the next gets 27 and a dot
        // to reach 120, and the fixed ending brings the name to 131. The target thus leaves out
        // those last 11 bytes.
        while (name.size() + 8 < target) {
            const std::size_t room = target - name.size() - 1;
            append_lower(name, rng, room < 63 ? room : rng.between(30, 63));
            name.push_back('.');
        }
        name += "example.org";
        return name;
    }
    const std::uint64_t kind = rng.below(10);
    // Six in ten names are a known host, three in ten a random subdomain of one, and one in ten a
    // reverse name for an address in 192.168. They all contain a dot.
    if (kind < 6) {
        name = rng.pick(kHosts);
    } else if (kind < 9) {
        append_lower(name, rng, rng.between(3, 12));
        name.push_back('.');
        name += rng.pick(kHosts);
    } else {
        append_num(name, rng.below(256));
        name.push_back('.');
        append_num(name, rng.below(256));
        name += ".168.192.in-addr.arpa";
    }
    return name;
}

// A DNS tunnel's query: 60 to 140 bytes of base32 labels (the data carried)
// under the tunnel's own domain.
std::string tunnel_name(Rng& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    static const std::string zone = "t.cdn-sync.net";
    const std::size_t target = rng.between(60, 140);
    std::string name;
    while (name.size() + 1 + zone.size() < target) {
        // The loop condition guarantees room for one character or more, so the subtraction can't
        // wrap. A label needs two bytes with its dot; when just one is left the loop ends, so the
        // name is either exactly target bytes long or one less.
        const std::size_t room = target - zone.size() - name.size() - 1;
        // Drawn once per label, before the loop, so the bound stays fixed while characters are
        // added. The upper end is the DNS limit of 63 bytes for a label.
        const std::size_t draw = rng.between(20, 63);
        for (std::size_t i = 0; i < (draw < room ? draw : room); ++i) {
            name.push_back(alphabet[rng.below(32)]);
        }
        name.push_back('.');
    }
    return name + zone;
}

// A name from a domain-generation algorithm: random letters under a cheap
// top-level domain, as malware tries them to find its server.
std::string dga_name(Rng& rng) {
    static const std::array<const char*, 5> tlds{".com", ".net", ".info", ".biz", ".xyz"};
    std::string name;
    // The length is drawn first because the loop bound needs it; one further draw per letter
    // follows, so a longer name moves the random stream further.
    const std::size_t letters = rng.between(12, 24);
    for (std::size_t i = 0; i < letters; ++i) {
        name.push_back(static_cast<char>('a' + rng.below(26)));
    }
    name += rng.pick(tlds);
    return name;
}

// The data follows the record type for addresses; the remaining types, TXT and SRV among them, get
// an ordinary domain name.
void append_answer_data(std::string& s, Rng& rng, const char* rrtype) {
    if (std::strcmp(rrtype, "A") == 0) {
        append_ipv4(s, rng, false);
    } else if (std::strcmp(rrtype, "AAAA") == 0) {
        append_ipv6(s, rng, false);
    } else {
        s += domain_name(rng, false);
    }
}

void write_dns(Context& ctx, Out& out, Dialect dialect, bool unusual) {
    Rng& rng = ctx.rng;
    const bool tcp = rng.permille(20);
    Endpoints ends = make_endpoints(rng, 53, true);
    const bool query = rng.permille(dialect == Dialect::legacy ? 350 : 500);
    if (!query) {  // answers travel back from the server
        // make_endpoints() puts the client first. Swapping addresses and ports together makes port
        // 53 the source of an answer.
        std::swap(ends.src_ip, ends.dest_ip);
        std::swap(ends.src_port, ends.dest_port);
    }
    write_header(ctx, out, dialect, "dns", ends, tcp ? "TCP" : "UDP", true, true);
    if (dialect == Dialect::modern) {
        write_community_id(out, rng);
        out.member("app_proto", "dns");
    }
    // 0 is a long name, 1 many answers, 2 an odd opcode, 3 an odd response code, 4 a tunnel and 5
    // a generated name. Numbers 1 to 3 need a suitable form of event: many answers drawn for a
    // query, for instance, leaves an ordinary event with kind null.
    const int odd = unusual ? static_cast<int>(rng.below(ctx.all_kinds ? 6 : 4)) : -1;
    const std::string rrname = odd == 4   ? tunnel_name(rng)
                               : odd == 5 ? dga_name(rng)
                                          : domain_name(rng, odd == 0);
    // The name is written in all the forms below, so these three kinds can be set before the form
    // is known.
    if (odd == 0 || odd == 4 || odd == 5) {
        ctx.kind = odd == 0 ? "long_rrname" : odd == 4 ? "tunnel_name" : "dga_name";
    }
    static const std::array<const char*, 10> qtypes{"A",    "A",   "A",   "A",   "AAAA",
                                                    "AAAA", "PTR", "TXT", "SRV", "HTTPS"};
    const char* rrtype = rng.pick(qtypes);
    if (odd == 4) {
        rrtype = "TXT";  // tunnels carry their answers in TXT records
    }
    const std::uint64_t id = rng.below(65536);
    // The opcode field has four bits, hence the limit of 15; 0 is a standard query.
    const std::uint64_t opcode = odd == 2 ? rng.between(1, 15) : 0;

    out.key("dns");
    out.ch('{');
    if (query) {
        out.member("type", "query");
        out.member("id", id);
        out.member("rrname", rrname, dialect == Dialect::legacy);
        out.member("rrtype", rrtype);
        out.member("tx_id", rng.below(8));
        if (dialect == Dialect::modern || odd == 2) {
            out.member("opcode", opcode);
        }
        if (odd == 2) {
            ctx.kind = "odd_opcode";
        }
    } else if (dialect == Dialect::legacy) {
        // One event per answer record, flat.
        out.member("type", "answer");
        out.member("id", id);
        const bool resolved = rng.permille(900) && odd != 5;  // DGA names rarely exist
        out.member("rcode", resolved ? "NOERROR" : "NXDOMAIN");
        out.member("rrname", rrname, true);
        if (rng.permille(970)) {
            const char* type = rng.permille(800) ? "A" : "CNAME";
            out.member("rrtype", type);
            out.member("ttl", rng.below(86400));
            std::string data;
            append_answer_data(data, rng, type);
            out.member("rdata", data, true);
        }
    } else {
        const std::uint64_t r = rng.below(100);
        static const std::array<const char*, 4> odd_rcodes{"SERVFAIL", "REFUSED", "NOTIMP",
                                                           "YXDOMAIN"};
        // A generated name gets NXDOMAIN whatever r is, while other names resolve in 88 percent of
        // cases. An odd code counts as not found, so no answers are written for it.
        const char* rcode = odd == 3               ? rng.pick(odd_rcodes)
                            : (r < 88 && odd != 5) ? "NOERROR"
                                                   : "NXDOMAIN";
        if (odd == 3) {
            ctx.kind = "odd_rcode";
        }
        const bool found = std::strcmp(rcode, "NOERROR") == 0;
        out.member("version", 2);
        out.member("type", "answer");
        out.member("id", id);
        out.member("flags", found ? "8180" : "8183");
        out.member_bool("qr", true);
        if (!found && rng.permille(500)) {
            out.member_bool("aa", true);
        }
        out.member_bool("rd", true);
        out.member_bool("ra", true);
        if (dialect == Dialect::modern || odd == 2) {
            out.member("opcode", opcode);
        }
        if (odd == 2) {
            ctx.kind = "odd_opcode";
        }
        out.member("rrname", rrname);
        out.member("rrtype", rrtype);
        out.member("rcode", rcode);
        if (found) {
            const std::uint64_t cnames = rng.permille(700) ? 0 : rng.between(1, 2);
            if (odd == 1) {
                ctx.kind = "many_answers";
            }
            // An ordinary response has no records in one case out of ten. With no CNAME either,
            // the lists stay empty and come out as [] and {}.
            const std::uint64_t records = odd == 1            ? rng.between(20, 60)
                                          : rng.permille(100) ? 0
                                                              : rng.between(1, 4);
            const char* type = std::strcmp(rrtype, "AAAA") == 0 ? "AAAA"
                               : std::strcmp(rrtype, "A") == 0  ? "A"
                                                                : rrtype;
            std::vector<std::string> cname_data, record_data;
            out.key("answers");
            out.ch('[');
            std::string owner = rrname;
            // CNAMEs come first and form a chain. With one of them and two records, the queried
            // name points to an alias, and both records then belong to that alias.
            for (std::uint64_t i = 0; i < cnames + records; ++i) {
                const bool cname = i < cnames;
                std::string data;
                if (cname) {
                    data = domain_name(rng, false);
                } else {
                    append_answer_data(data, rng, type);
                }
                out.ch('{');
                out.member("rrname", owner);
                out.member("rrtype", cname ? "CNAME" : type);
                out.member("ttl", rng.below(3600));
                out.member("rdata", data);
                out.close('}');
                out.ch(',');
                if (cname) {
                    // The alias becomes the owner of the next record. It has to be copied before
                    // the data is moved into the list on the next line.
                    owner = data;
                    cname_data.push_back(std::move(data));
                } else {
                    record_data.push_back(std::move(data));
                }
            }
            out.close(']');
            out.ch(',');
            out.key("grouped");
            out.ch('{');
            // Writes the collected data again as one array per record type, leaving out types
            // without any. No query type in the table is CNAME, so the two calls can't write the
            // same key twice.
            auto group = [&](const char* name, const std::vector<std::string>& items) {
                if (items.empty()) {
                    return;
                }
                out.key(name);
                out.ch('[');
                for (const auto& item : items) {
                    out.str(item);
                    out.ch(',');
                }
                out.close(']');
                out.ch(',');
            };
            group(type, record_data);
            group("CNAME", cname_data);
            out.close('}');
            out.ch(',');
        } else if (rng.permille(700)) {
            out.key("authorities");
            out.raw("[{");
            std::string zone = rrname.substr(rrname.find('.') + 1);
            out.member("rrname", zone);
            out.member("rrtype", "SOA");
            out.member("ttl", 3600);
            out.key("soa");
            out.ch('{');
            out.member("mname", "ns1." + zone);
            out.member("rname", "hostmaster." + zone);
            out.member("serial", rng.between(1, 2024041801));
            out.member("refresh", 900);
            out.member("retry", 600);
            out.member("expire", 86400);
            out.member("minimum", 3600);
            out.close('}');
            // The soa object is closed already; this ends the single record and the array around
            // it.
            out.raw("}],");
        }
    }
    out.close('}');
    out.ch(',');
    out.close('}');
}

void write_fingerprint(Out& out, Rng& rng, std::string_view name, bool client, bool long_text) {
    out.key(name);
    out.ch('{');
    out.key("hash");
    out.ch('"');
    // Hash and string are independent random text: the 32 digits have the length of an MD5 digest
    // but are not computed from the string below.
    append_hex(out.text(), rng, 32);
    out.raw("\",");
    out.key("string");
    out.raw("\"771,");
    std::string& s = out.text();
    // A client offers 8 to 20 cipher suites and a server answers with one. long_text gives up to
    // 2000 entries, about 12 kB, with suites repeating since the table has eight.
    const std::uint64_t ciphers = long_text ? rng.between(200, 2000)
                                  : client  ? rng.between(8, 20)
                                            : 1;
    static const std::array<const char*, 8> suites{"4866",  "4865",  "49196", "49195",
                                                   "49200", "49199", "157",   "47"};
    for (std::uint64_t i = 0; i < ciphers; ++i) {
        if (i > 0) {
            s.push_back('-');
        }
        s += rng.pick(suites);
    }
    // The client form goes on with extensions, curves and an empty point-format field, hence its
    // trailing comma; the server form has extensions alone.
    s += client ? ",0-5-43-13-35-10-51-49-23-65281-45,29-23-24," : ",43-51";
    out.raw("\"}");
    out.ch(',');
}

void write_tls(Context& ctx, Out& out, Dialect dialect, bool unusual) {
    Rng& rng = ctx.rng;
    const Endpoints ends = make_endpoints(rng, rng.permille(950) ? 443 : 8443, true);
    write_header(ctx, out, dialect, "tls", ends, "TCP", true, true);
    if (dialect == Dialect::modern) {
        write_community_id(out, rng);
        out.member("app_proto", "tls");
    }
    if (dialect != Dialect::legacy && rng.permille(50)) {
        write_metadata(out, rng);
    }
    // 0 is a long server name, 1 an undetermined version, 2 a long fingerprint string, 3 a long
    // subject and 4 an obsolete version. Number 3 needs a certificate and 2 a dialect with
    // fingerprints; without them the event stays ordinary.
    const int odd = unusual ? static_cast<int>(rng.below(ctx.all_kinds ? 5 : 4)) : -1;
    out.key("tls");
    out.ch('{');
    // The draw comes first in the condition, so it is spent in the legacy dialect too, where the
    // certificate is written regardless.
    const bool certificate = rng.permille(500) || dialect == Dialect::legacy;
    if (certificate) {
        if (odd == 3) {
            std::string subject = "CN=";
            const std::size_t target = rng.between(1000, 6000);
            // Each round adds 27 bytes and ends in an open OU=, which the single letter after the
            // loop completes.
            while (subject.size() < target) {
                subject += "a.";
                append_lower(subject, rng, 20);
                subject += ", OU=";
            }
            subject += "x";
            out.member("subject", subject);
            ctx.kind = "long_subject";
        } else {
            out.member("subject", rng.pick(kSubjects));
        }
        out.member("issuerdn", rng.pick(kIssuers));
        std::string serial;
        // Sixteen upper-case hex pairs with colons between them, 47 characters in all. The
        // fingerprint below has twenty lower-case pairs, 59 characters.
        for (int i = 0; i < 16; ++i) {
            if (i > 0) {
                serial.push_back(':');
            }
            serial.push_back("0123456789ABCDEF"[rng.below(16)]);
            serial.push_back("0123456789ABCDEF"[rng.below(16)]);
        }
        out.member("serial", serial);
        std::string fingerprint;
        for (int i = 0; i < 20; ++i) {
            if (i > 0) {
                fingerprint.push_back(':');
            }
            append_hex(fingerprint, rng, 2);
        }
        out.member("fingerprint", fingerprint);
    }
    if (odd == 0) {
        out.member("sni", domain_name(rng, true));
        ctx.kind = "long_sni";
    } else if (!rng.permille(50)) {
        out.member("sni", domain_name(rng, false));
    }
    static const std::array<const char*, 6> versions{"TLS 1.2", "TLS 1.2", "TLS 1.3",
                                                     "TLS 1.3", "TLS 1.3", "TLS 1.1"};
    static const std::array<const char*, 3> obsolete{"SSLv2", "SSLv3", "TLS 1.0"};
    out.member("version", odd == 1                     ? "UNDETERMINED"
                          : odd == 4                   ? rng.pick(obsolete)
                          : dialect == Dialect::legacy ? "TLS 1.2"
                                                       : rng.pick(versions));
    // The version is written in all dialects, so both kinds always show in the event.
    if (odd == 1 || odd == 4) {
        ctx.kind = odd == 1 ? "undetermined_version" : "obsolete_version";
    }
    if (certificate) {
        out.member("notbefore", "2023-08-11T22:44:21");
        out.member("notafter", "2024-06-27T23:59:59");
    }
    if (dialect != Dialect::legacy) {
        write_fingerprint(out, rng, "ja3", true, odd == 2);
        if (odd == 2) {
            ctx.kind = "long_ja3_string";
        }
        write_fingerprint(out, rng, "ja3s", false, false);
    }
    if (dialect == Dialect::modern) {
        out.key("ja4");
        out.raw("{\"hash\":\"t13d201100_");
        append_hex(out.text(), rng, 12);
        out.ch('_');
        append_hex(out.text(), rng, 12);
        out.raw("\"},");
        if (rng.permille(400)) {
            out.raw("\"alpn_ts\":[\"h2\",\"http/1.1\"],\"alpn_tc\":\"h2\",");
        }
    }
    out.close('}');
    out.ch(',');
    out.close('}');
}

// Appends one complete event to text without a line end or separator, which are the caller's job.
// Clock, dialect and oddity are drawn before the writer runs, in that order.
void write_event(Context& ctx, std::string& text, Protocol protocol) {
    Rng& rng = ctx.rng;
    // Advances by less than 20 milliseconds and possibly by nothing, so timestamps never go back
    // but two events can share one.
    ctx.clock_micros += static_cast<std::int64_t>(rng.below(20'000));
    const std::uint64_t d = rng.below(100);
    const Dialect dialect = d < 50 ? Dialect::modern : d < 85 ? Dialect::middle : Dialect::legacy;
    const bool unusual = ctx.unusual_threshold != 0 && rng.chance_of(ctx.unusual_threshold);
    // Cleared for each event, otherwise the kind of an earlier one would be reported for this one.
    ctx.kind = nullptr;
    Out out(text);
    switch (protocol) {
        case Protocol::flow:
            write_flow(ctx, out, dialect, unusual);
            break;
        case Protocol::http:
            write_http(ctx, out, dialect, unusual);
            break;
        case Protocol::dns:
            write_dns(ctx, out, dialect, unusual);
            break;
        case Protocol::tls:
            write_tls(ctx, out, dialect, unusual);
            break;
    }
}

// Adds "anomaly":<flag> as the event's last member, as a tagged event holds.
void tag_event(std::string& text, bool anomaly) {
    // The text must end in the event's brace and hold at least one member, or the comma would be
    // misplaced: {"a":1} becomes {"a":1,"anomaly":true}.
    text.pop_back();  // the event's closing brace
    text.append(anomaly ? ",\"anomaly\":true}" : ",\"anomaly\":false}");
}

// Pieces for the sink are cut or collected at about this size, 1 MiB, so that it is not called
// once per event.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

// Names are case-sensitive. Duplicates are kept and act as weights, since generate() picks by
// position: flow,flow,dns makes two thirds of the choices flow. An empty name between commas is
// rejected as unknown, but one trailing comma is accepted because the list is then used up.
std::vector<Protocol> parse_protocols(std::string_view list) {
    std::vector<Protocol> result;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name == "flow") {
            result.push_back(Protocol::flow);
        } else if (name == "http") {
            result.push_back(Protocol::http);
        } else if (name == "dns") {
            result.push_back(Protocol::dns);
        } else if (name == "tls") {
            result.push_back(Protocol::tls);
        } else {
            throw std::invalid_argument("unknown protocol '" + std::string(name) +
                                        "' (expected flow, http, dns or tls)");
        }
        // The last name has no comma after it. Without this exit npos + 1 would wrap to 0, nothing
        // would be removed and the same name would be added forever.
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    if (result.empty()) {
        throw std::invalid_argument("the protocol list is empty");
    }
    return result;
}

// The names match those parse_protocols() accepts and serve as list keys in the batch format. A
// value outside the enum gives an empty string.
const char* protocol_name(Protocol protocol) {
    switch (protocol) {
        case Protocol::flow:
            return "flow";
        case Protocol::http:
            return "http";
        case Protocol::dns:
            return "dns";
        case Protocol::tls:
            return "tls";
    }
    return "";
}

// Returns the number of events written. Zero for events or bytes means no such limit; with both
// set, the first one reached ends the run. The views passed to sink point into local buffers, so
// it must use or copy the text before it returns.
std::uint64_t generate(const Options& options, const std::function<void(std::string_view)>& sink,
                       const TruthSink& truth) {
    if (options.events == 0 && options.bytes == 0) {
        throw std::invalid_argument("give a number of events or of bytes");
    }
    if (options.protocols.empty()) {
        throw std::invalid_argument("the protocol list is empty");
    }
    // Computed for all formats, so an invalid rate is rejected even where no event is tagged with
    // it.
    const std::uint64_t anomaly_threshold = fraction_threshold(options.anomaly_rate);
    if (truth && options.format == Format::batch) {
        throw std::invalid_argument("the batch format has no lines to name unusual events by");
    }
    Context ctx{Rng(options.seed), fraction_threshold(options.unusual), 0, 0};
    ctx.all_kinds = options.kinds == Kinds::all;
    // A start time in April 2024 and a whole-hour or half-hour offset, both
    // from the seed.
    ctx.clock_micros = 1713465795LL * 1'000'000 +
                       static_cast<std::int64_t>(ctx.rng.below(std::uint64_t{86400} * 1'000'000));
    // Offsets in minutes, with UTC listed twice to make it twice as likely. The choice holds for
    // the whole run.
    static const std::array<int, 8> offsets{0, 0, 60, 120, -300, -240, 330, 540};
    ctx.offset_minutes = ctx.rng.pick(offsets);
    // A separate stream for the anomaly flags: changing their rate alters the flags but not the
    // events, because ctx.rng is not touched.
    Rng labels(options.seed ^ 0x6c6162656c73ULL);

    const std::uint64_t max_events = options.events == 0 ? UINT64_MAX : options.events;
    const std::uint64_t max_bytes = options.bytes == 0 ? UINT64_MAX : options.bytes;

    if (options.format == Format::batch) {
        // One list per protocol of the mix, in the fixed protocol order.
        std::array<std::string, 4> lists;
        // Indexed by the enum's value, as are the lists, so the protocols must be numbered 0 to 3.
        // A new one would need these sizes and loops changed too.
        std::array<bool, 4> used{};
        for (Protocol p : options.protocols) {
            used[static_cast<std::size_t>(p)] = true;
        }
        std::uint64_t total = 2;  // the braces
        for (std::size_t i = 0; i < 4; ++i) {
            if (used[i]) {
                // Counts quotes, colon and brackets as 5, the name, and 1 for a line end. For flow
                // alone the total is 2 + 5 + 4 + 1 = 12, the length of {"flow":[]} with its
                // newline.
                total += 5 + std::strlen(protocol_name(static_cast<Protocol>(i))) + 1;
            }
        }
        std::string event;
        std::uint64_t n = 0;
        // The size is tested before an event is added, so the output may pass the limit by part of
        // one. The n == 0 case makes sure that even a tiny limit yields an event.
        for (; n < max_events && (n == 0 || total < max_bytes); ++n) {
            // While a scan runs the protocol is not drawn, so its probes stay together. A scan can
            // start only from a flow event, so the flow list is in use here.
            const Protocol p = ctx.scan_left > 0
                                   ? Protocol::flow
                                   : options.protocols[ctx.rng.below(options.protocols.size())];
            event.clear();
            write_event(ctx, event, p);
            tag_event(event, labels.chance_of(anomaly_threshold));
            std::string& list = lists[static_cast<std::size_t>(p)];
            if (!list.empty()) {
                list.append(",\n");
                total += 2;
            }
            list += event;
            total += event.size();
        }
        std::string text = "{";
        for (std::size_t i = 0; i < 4; ++i) {
            // A requested protocol that received no event still gets its key with an empty array;
            // one not requested is left out.
            if (!used[i]) {
                continue;
            }
            if (text.size() > 1) {
                text += ",\n";
            }
            text += '"';
            text += protocol_name(static_cast<Protocol>(i));
            text += "\":[";
            text += lists[i];
            text += ']';
        }
        text += "}\n";
        // The lists are complete only at the end, so the batch is held in memory as a whole and
        // then passed on in slices.
        for (std::size_t at = 0; at < text.size(); at += kChunk) {
            sink(std::string_view(text).substr(at, kChunk));
        }
        return n;
    }

    const bool array = options.format == Format::array;
    std::string buffer;
    // The extra 64 KiB leave space for the event that takes the buffer past the flush size, so it
    // seldom has to grow.
    buffer.reserve(kChunk + 65536);
    std::uint64_t total = 0;
    if (array) {
        buffer.push_back('[');
    }
    std::uint64_t n = 0;
    // total holds what was already passed on, so adding the buffer gives the full size so far. As
    // in the batch format, the last event may exceed the limit.
    for (; n < max_events && (n == 0 || total + buffer.size() < max_bytes); ++n) {
        if (array && n > 0) {
            buffer.append(",\n");
        }
        // A scan in progress goes on with its next probe.
        const Protocol p = ctx.scan_left > 0
                               ? Protocol::flow
                               : options.protocols[ctx.rng.below(options.protocols.size())];
        write_event(ctx, buffer, p);
        if (truth && ctx.kind != nullptr) {
            // Events are numbered from 1. Each stands on its own line in both formats, the first
            // array element sharing its line with the bracket, so the number is also the line
            // number.
            truth(n + 1, p, ctx.kind);
        }
        if (!array) {
            buffer.push_back('\n');
        }
        // Flushing happens between events, so a piece ends after a complete event. In the array
        // format the separator then opens the next piece.
        if (buffer.size() >= kChunk) {
            total += buffer.size();
            sink(buffer);
            buffer.clear();
        }
    }
    if (array) {
        buffer.append("]\n");
    }
    // Passes on the rest. If the last event has just filled and flushed the buffer and there is no
    // closing bracket, this is an empty piece.
    sink(buffer);
    return n;
}

std::string generate_text(const Options& options, std::uint64_t* events) {
    std::string text;
    if (options.bytes != 0) {
        // Leaves space for the event that passes the limit, so the string need not grow in the
        // usual case. For 1,600,000 bytes it reserves 100,000 more plus 64 KiB, 1,765,536 in
        // total.
        text.reserve(options.bytes + (options.bytes >> 4) + 65536);
    }
    // Runs without a truth callback, so the kinds of unusual events are not reported. The event
    // count goes to the caller only if a pointer was given.
    const std::uint64_t n =
        generate(options, [&text](std::string_view piece) { text.append(piece); });
    if (events != nullptr) {
        *events = n;
    }
    return text;
}

}  // namespace netfeat_gen
