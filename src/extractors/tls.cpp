// TLS features: byte lengths of the server name, the version text and the
// client and server fingerprint hashes.
#include "extractors/feature_table.h"

namespace netfeat {

namespace {

constexpr Feature kTlsFeatures[] = {
    {"sni_len", "tls", "sni", Rule::utf8_length},
    {"version_len", "tls", "version", Rule::utf8_length},
    {"ja3_len", "tls", "ja3", Rule::hash_length},
    {"ja3s_len", "tls", "ja3s", Rule::hash_length},
};

}  // namespace

const Table kTlsTable = {nullptr,
                         kTlsFeatures,
                         sizeof kTlsFeatures / sizeof kTlsFeatures[0],
                         /*doubles=*/true,
                         /*section_required=*/false,
                         Listing::with_rows,
                         nullptr,
                         ColumnType::f64};

}  // namespace netfeat
