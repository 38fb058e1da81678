// DNS features: text lengths of the query name, type, opcode and response
// code, and the number of answers, for every event holding a "dns" object.
#include "extractors/feature_table.h"

namespace netfeat {

namespace {

constexpr Feature kDnsFeatures[] = {
    {"rrname_len", "dns", "rrname", Rule::text_length},
    {"rrtype_len", "dns", "rrtype", Rule::text_length},
    {"opcode_len", "dns", "opcode", Rule::text_length},
    {"rcode_len", "dns", "rcode", Rule::text_length},
    {"answer_count", "dns", "answers", Rule::answer_count},
};

}  // namespace

const Table kDnsTable = {"extract_dns_features_json",
                         kDnsFeatures,
                         sizeof kDnsFeatures / sizeof kDnsFeatures[0],
                         /*doubles=*/true,
                         /*section_required=*/true,
                         Listing::with_rows,
                         nullptr,
                         ColumnType::f64};

}  // namespace netfeat
