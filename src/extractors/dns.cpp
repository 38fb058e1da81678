// DNS features: text lengths of the query name, type, opcode and response
// code, and the number of answers, for every event holding a "dns" object.
#include <vector>

#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "events/accessors.h"
#include "extractors/feature_map.h"
#include "netfeat.h"

namespace netfeat {

namespace {

bool is_dns_event(const Json& element) {
    if (!element.is_object())
        return false;
    const auto it = element.find("dns");
    return it != element.end() && it->is_object();
}

double measured(const Json& dns, const char* key) {
    return static_cast<double>(field_text_length(dns, key));
}

}  // namespace

FeatureMap dns_feature_row(const Json& dns) {
    FeatureMap row;
    row["rrname_len"] = measured(dns, "rrname");
    row["rrtype_len"] = measured(dns, "rrtype");
    row["opcode_len"] = measured(dns, "opcode");
    row["rcode_len"] = measured(dns, "rcode");
    const auto answers = dns.find("answers");
    row["answer_count"] =
        answers != dns.end() && answers->is_array() ? static_cast<double>(answers->size()) : 0.0;
    return row;
}

namespace {

Json dns_rows(const char* events_text, const char* columns_text) {
    const Document events = parse_text(events_text);
    std::vector<FeatureMap> rows;
    for (const Json& element : *events) {
        if (is_dns_event(element))
            rows.push_back(dns_feature_row(member_or_empty_object(element, "dns")));
    }
    Document out = feature_maps_to_json(rows);
    apply_optional_column_list(*out, columns_text);
    return out.take();
}

}  // namespace

}  // namespace netfeat

int netfeat::exact::extract_dns_features_json(const char* events, const char* columns,
                                              char** out) noexcept {
    return netfeat::run_export("extract_dns_features_json", out,
                               [&] { return netfeat::dns_rows(events, columns); });
}

extern "C" NETFEAT_API int extract_dns_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(
        "extract_dns_features_json", netfeat::fast::extract_dns_features_json,
        netfeat::exact::extract_dns_features_json, events, columns, out);
}
