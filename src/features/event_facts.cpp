// Which members of an event the context windows read, and how.
#include "features/event_facts.h"

#include <string_view>

#include "events/fast_parse.h"

namespace netfeat::features {

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

// The RST bit (0x04) of a hex flags text such as "1e".
bool reset_flag(std::string_view flags) {
    // An absent member reaches here as empty text, and calling back() on empty text is undefined,
    // so this test has to come first.
    if (flags.empty())
        return false;
    // The last digit alone is enough, because 0x04 lies in the low four bits. For "1e" the digit e
    // is 14, and 14 & 4 is 4, so the flag is set; for "1b" it is 11, and 11 & 4 is 0.
    const char c = flags.back();
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return false;
    return (v & 4) != 0;
}

// The last member of each name of an object, in one pass over its members;
// nothing found in anything but an object.
template <std::size_t N>
void members(dom::element object, const std::string_view (&names)[N], dom::element (&values)[N],
             bool (&found)[N]) {
    if (object.type() != Type::OBJECT) {
        // Callers pass uninitialised flag arrays, so each flag must be cleared here; the values
        // stay unset and may be read only where their flag is true.
        for (bool& f : found)
            f = false;
        return;
    }
    fast::last_members(object.get_object().value_unsafe(), names, values, found);
}

std::string_view text_value(bool found, dom::element value) {
    // The flag is tested first so that an element that was never filled in is not asked for its
    // type.
    if (!found || value.type() != Type::STRING)
        return {};
    // The view points into the parser's string storage and copies nothing, so it holds only while
    // the parsed document does.
    return value.get_string().value_unsafe();
}

// Writes `out` only when it returns true; a negative number, a fraction or a number held as text
// leaves it as it was.
bool counter_value(bool found, dom::element value, std::uint64_t& out) {
    if (!found)
        return false;
    if (value.type() == Type::UINT64) {
        out = value.get_uint64().value_unsafe();
        return true;
    }
    // simdjson reports an integer that fits a signed 64-bit value as INT64, so ordinary counts
    // take this branch and only larger ones the one above.
    if (value.type() == Type::INT64 && value.get_int64().value_unsafe() >= 0) {
        out = static_cast<std::uint64_t>(value.get_int64().value_unsafe());
        return true;
    }
    return false;
}

// Folds a missing or unusable counter into 0, so failed_flow() takes a flow without a readable
// "pkts_toclient" as unanswered.
std::uint64_t counter_or_zero(bool found, dom::element value) {
    std::uint64_t n = 0;
    return counter_value(found, value, n) ? n : 0;
}

// A failed flow: the other side never answered, the connection was reset,
// or one packet was all there was. `tcp` is the event's "tcp" member, when
// `has_tcp`.
bool failed_flow(std::uint64_t to_client, std::uint64_t to_server, bool has_tcp, dom::element tcp) {
    // The sum matters only when the client got exactly one packet: 1 + 0 is one packet in all and
    // fails, while 1 + 1 goes on to the reset checks.
    if (to_client == 0 || to_client + to_server <= 1)
        return true;
    if (!has_tcp)
        return false;
    static constexpr std::string_view kTcp[] = {"rst", "tcp_flags"};
    dom::element v[2];
    bool f[2];
    members(tcp, kTcp, v, f);
    // Only a true boolean settles it here; "rst" being false or of another type still leaves the
    // decision to the flags text.
    if (f[0] && v[0].type() == Type::BOOL && v[0].get_bool().value_unsafe())
        return true;
    return reset_flag(text_value(f[1], v[1]));
}

}  // namespace

void read_context_event(dom::element event, ContextEvent& facts) {
    // Clears what the previous event left in a reused struct, so the branches below set only what
    // they find.
    facts = ContextEvent{};
    if (event.type() != Type::OBJECT)
        return;
    // The order is relied on twice: it must match kNames, and kFlow to kTls must stay adjacent in
    // the order of `kind` 0 to 3, since the section is found as kFlow + kind. For http, kind 2
    // gives kHttp.
    enum { kTimestamp, kSrc, kDest, kPort, kType, kTcp, kFlow, kDns, kHttp, kTls, kTop };
    static constexpr std::string_view kNames[kTop] = {
        "timestamp", "src_ip", "dest_ip", "dest_port", "event_type",
        "tcp",       "flow",   "dns",     "http",      "tls"};
    dom::element v[kTop];
    bool f[kTop];
    members(event, kNames, v, f);
    const std::string_view type = text_value(f[kType], v[kType]);
    int kind = -1;
    if (type == "flow")
        kind = 0;
    else if (type == "dns")
        kind = 1;
    else if (type == "http")
        kind = 2;
    else if (type == "tls")
        kind = 3;
    facts.timestamp = text_value(f[kTimestamp], v[kTimestamp]);
    facts.src_ip = text_value(f[kSrc], v[kSrc]);
    facts.dest_ip = text_value(f[kDest], v[kDest]);
    facts.has_dest_port = counter_value(f[kPort], v[kPort], facts.dest_port);
    // Without the test, a kind of -1 would index kTcp and take that member for the event's
    // section.
    const dom::element section = kind < 0 ? dom::element() : v[kFlow + kind];
    const bool has_section = kind >= 0 && f[kFlow + kind];
    switch (kind) {
        case 0: {
            facts.kind = EventKind::flow;
            if (has_section && section.type() == Type::OBJECT) {
                static constexpr std::string_view kFlow[] = {"start", "bytes_toserver",
                                                             "pkts_toclient", "pkts_toserver"};
                dom::element s[4];
                bool sf[4];
                members(section, kFlow, s, sf);
                facts.flow_start = text_value(sf[0], s[0]);
                // The "tcp" member sits beside "flow" at the top level of the event, so it comes
                // from the outer arrays.
                facts.flow_failed = failed_flow(counter_or_zero(sf[2], s[2]),
                                                counter_or_zero(sf[3], s[3]), f[kTcp], v[kTcp]);
                facts.bytes_toserver = counter_or_zero(sf[1], s[1]);
            } else {
                facts.flow_failed = true;  // nothing went either way
            }
            break;
        }
        case 1: {
            facts.kind = EventKind::dns;
            if (has_section) {
                static constexpr std::string_view kDns[] = {"type", "rrname", "rcode"};
                dom::element s[3];
                bool sf[3];
                members(section, kDns, s, sf);
                // The match is exact; a missing or different type leaves this false, and the
                // response code is passed on either way.
                facts.dns_query = text_value(sf[0], s[0]) == "query";
                facts.dns_rrname = text_value(sf[1], s[1]);
                facts.dns_rcode = text_value(sf[2], s[2]);
            }
            break;
        }
        case 2: {
            facts.kind = EventKind::http;
            if (has_section) {
                static constexpr std::string_view kHttp[] = {"hostname", "url", "status"};
                dom::element s[3];
                bool sf[3];
                members(section, kHttp, s, sf);
                facts.http_hostname = text_value(sf[0], s[0]);
                facts.http_url = text_value(sf[1], s[1]);
                if (sf[2] && (s[2].type() == Type::INT64 || s[2].type() == Type::UINT64)) {
                    // An unsigned value too large for int64 makes this conversion report an error,
                    // and the status then stays 0, the same as absent.
                    const auto st = s[2].get_int64();
                    facts.http_status = st.error() ? 0 : st.value_unsafe();
                }
            }
            break;
        }
        case 3: {
            facts.kind = EventKind::tls;
            if (has_section) {
                static constexpr std::string_view kTls[] = {"sni"};
                dom::element s[1];
                bool sf[1];
                members(section, kTls, s, sf);
                facts.tls_sni = text_value(sf[0], s[0]);
            }
            break;
        }
        default:
            // The kind stays `other` from the reset, but the time, addresses and port read above
            // are kept.
            break;
    }
}

}  // namespace netfeat::features
