// TLS features: byte lengths of the server name, the version text and the
// client and server fingerprint hashes.
#include <vector>

#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "events/accessors.h"
#include "extractors/feature_map.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// The "hash" length of a fingerprint member; 0 unless the member is an object.
double fingerprint_length(const Json& section, const char* key) {
    const auto it = section.find(key);
    if (it == section.end() || !it->is_object())
        return 0.0;
    return static_cast<double>(string_member_or_empty(*it, "hash").size());
}

}  // namespace

FeatureMap tls_feature_row(const Json& event) {
    const Json& tls = member_or_empty_object(event, "tls");
    FeatureMap row;
    row["sni_len"] = static_cast<double>(string_member_or_empty(tls, "sni").size());
    row["version_len"] = static_cast<double>(string_member_or_empty(tls, "version").size());
    row["ja3_len"] = fingerprint_length(tls, "ja3");
    row["ja3s_len"] = fingerprint_length(tls, "ja3s");
    return row;
}

namespace {

Json tls_rows(const char* events_text, const char* columns_text) {
    const Document events = parse_text(events_text);
    std::vector<FeatureMap> rows;
    for (const Json& event : *events)
        rows.push_back(tls_feature_row(event));
    Document out = feature_maps_to_json(rows);
    apply_optional_column_list(*out, columns_text);
    return out.take();
}

}  // namespace

}  // namespace netfeat

int netfeat::exact::extract_tls_features_json(const char* events, const char* columns,
                                              char** out) noexcept {
    return netfeat::run_export(nullptr, out, [&] { return netfeat::tls_rows(events, columns); });
}

extern "C" NETFEAT_API int extract_tls_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_tls_features_json,
                                    netfeat::exact::extract_tls_features_json, events, columns,
                                    out);
}
