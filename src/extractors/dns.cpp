// DNS features: text lengths of the query name, type, opcode and response
// code, and the number of answers, for every event holding a "dns" object.
#include "boundary/dispatch.h"
#include "extractors/feature_table.h"
#include "netfeat.h"

namespace netfeat {

namespace {

constexpr Feature kDnsFeatures[] = {
    {"rrname_len", "dns", "rrname", Rule::text_length},
    {"rrtype_len", "dns", "rrtype", Rule::text_length},
    {"opcode_len", "dns", "opcode", Rule::text_length},
    {"rcode_len", "dns", "rcode", Rule::text_length},
    {"answer_count", "dns", "answers", Rule::answer_count},
};

constexpr Table kDns = {"extract_dns_features_json",
                        kDnsFeatures,
                        sizeof kDnsFeatures / sizeof kDnsFeatures[0],
                        /*doubles=*/true,
                        /*section_required=*/true,
                        Listing::with_rows,
                        nullptr};

}  // namespace

int exact::extract_dns_features_json(const char* events, const char* columns, char** out) noexcept {
    return exact_rows(kDns, events, columns, out);
}

bool fast::extract_dns_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kDns, events, columns, out);
}

}  // namespace netfeat

extern "C" NETFEAT_API int extract_dns_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(
        "extract_dns_features_json", netfeat::fast::extract_dns_features_json,
        netfeat::exact::extract_dns_features_json, events, columns, out);
}
