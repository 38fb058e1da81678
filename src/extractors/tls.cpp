// TLS features: byte lengths of the server name, the version text and the
// client and server fingerprint hashes.
#include "boundary/dispatch.h"
#include "extractors/feature_table.h"
#include "netfeat.h"

namespace netfeat {

namespace {

constexpr Feature kTlsFeatures[] = {
    {"sni_len", "tls", "sni", Rule::utf8_length},
    {"version_len", "tls", "version", Rule::utf8_length},
    {"ja3_len", "tls", "ja3", Rule::hash_length},
    {"ja3s_len", "tls", "ja3s", Rule::hash_length},
};

constexpr Table kTls = {nullptr,
                        kTlsFeatures,
                        sizeof kTlsFeatures / sizeof kTlsFeatures[0],
                        /*doubles=*/true,
                        /*section_required=*/false,
                        Listing::with_rows,
                        nullptr};

}  // namespace

int exact::extract_tls_features_json(const char* events, const char* columns, char** out) noexcept {
    return exact_rows(kTls, events, columns, out);
}

bool fast::extract_tls_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kTls, events, columns, out);
}

}  // namespace netfeat

extern "C" NETFEAT_API int extract_tls_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_tls_features_json,
                                    netfeat::exact::extract_tls_features_json, events, columns,
                                    out);
}
