// Which members of an event the context windows read, and how.
#include "features/event_facts.h"

#include <string_view>

#include "events/fast_parse.h"

namespace netfeat::features {

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

bool member(dom::element object, std::string_view name, dom::element& value) {
    if (object.type() != Type::OBJECT)
        return false;
    // The last member of a name wins, as the extractors read it.
    bool found[1];
    fast::last_members(object.get_object().value_unsafe(), &name, 1, &value, found);
    return found[0];
}

std::string_view text(dom::element object, std::string_view name) {
    dom::element value;
    if (!member(object, name, value) || value.type() != Type::STRING)
        return {};
    return value.get_string().value_unsafe();
}

bool counter(dom::element object, std::string_view name, std::uint64_t& out) {
    dom::element value;
    if (!member(object, name, value))
        return false;
    if (value.type() == Type::UINT64) {
        out = value.get_uint64().value_unsafe();
        return true;
    }
    if (value.type() == Type::INT64 && value.get_int64().value_unsafe() >= 0) {
        out = static_cast<std::uint64_t>(value.get_int64().value_unsafe());
        return true;
    }
    return false;
}

std::uint64_t counter_or_zero(dom::element object, std::string_view name) {
    std::uint64_t n = 0;
    return counter(object, name, n) ? n : 0;
}

bool is_true(dom::element object, std::string_view name) {
    dom::element value;
    return member(object, name, value) && value.type() == Type::BOOL &&
           value.get_bool().value_unsafe();
}

// The RST bit (0x04) of a hex flags text such as "1e".
bool reset_flag(std::string_view flags) {
    if (flags.empty())
        return false;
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

// A failed flow: the other side never answered, the connection was reset,
// or one packet was all there was.
bool failed_flow(dom::element event, dom::element flow) {
    const std::uint64_t to_client = counter_or_zero(flow, "pkts_toclient");
    const std::uint64_t to_server = counter_or_zero(flow, "pkts_toserver");
    if (to_client == 0 || to_client + to_server <= 1)
        return true;
    dom::element tcp;
    return member(event, "tcp", tcp) && (is_true(tcp, "rst") || reset_flag(text(tcp, "tcp_flags")));
}

}  // namespace

void read_context_event(dom::element event, ContextEvent& facts) {
    facts = ContextEvent{};
    if (event.type() != Type::OBJECT)
        return;
    facts.timestamp = text(event, "timestamp");
    facts.src_ip = text(event, "src_ip");
    facts.dest_ip = text(event, "dest_ip");
    facts.has_dest_port = counter(event, "dest_port", facts.dest_port);
    const std::string_view type = text(event, "event_type");
    dom::element section;
    if (type == "flow") {
        facts.kind = EventKind::flow;
        if (member(event, "flow", section) && section.type() == Type::OBJECT) {
            facts.flow_start = text(section, "start");
            facts.flow_failed = failed_flow(event, section);
            facts.bytes_toserver = counter_or_zero(section, "bytes_toserver");
        } else {
            facts.flow_failed = true;  // nothing went either way
        }
    } else if (type == "dns") {
        facts.kind = EventKind::dns;
        if (member(event, "dns", section)) {
            facts.dns_query = text(section, "type") == "query";
            facts.dns_rrname = text(section, "rrname");
            facts.dns_rcode = text(section, "rcode");
        }
    } else if (type == "http") {
        facts.kind = EventKind::http;
        if (member(event, "http", section)) {
            facts.http_hostname = text(section, "hostname");
            facts.http_url = text(section, "url");
            dom::element status;
            if (member(section, "status", status) &&
                (status.type() == Type::INT64 || status.type() == Type::UINT64)) {
                const auto v = status.get_int64();
                facts.http_status = v.error() ? 0 : v.value_unsafe();
            }
        }
    } else if (type == "tls") {
        facts.kind = EventKind::tls;
        if (member(event, "tls", section))
            facts.tls_sni = text(section, "sni");
    }
}

}  // namespace netfeat::features
