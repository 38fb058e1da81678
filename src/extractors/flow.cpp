// Flow features: the five counters of each event's "flow" section plus one
// indicator column per distinct "state" and "reason" text of the batch.
#include "boundary/dispatch.h"
#include "extractors/feature_table.h"
#include "netfeat.h"

namespace netfeat {

namespace {

constexpr Feature kFlowFeatures[] = {
    {"bytes_toclient", "flow", "bytes_toclient", Rule::counter},
    {"bytes_toserver", "flow", "bytes_toserver", Rule::counter},
    {"pkts_toclient", "flow", "pkts_toclient", Rule::counter},
    {"pkts_toserver", "flow", "pkts_toserver", Rule::counter},
    {"age", "flow", "age", Rule::counter},
    {"state_", "flow", "state", Rule::indicator},
    {"reason_", "flow", "reason", Rule::indicator},
};

constexpr Table kFlow = {"extract_flow_features_json",
                         kFlowFeatures,
                         sizeof kFlowFeatures / sizeof kFlowFeatures[0],
                         /*doubles=*/false,
                         /*section_required=*/false,
                         Listing::before_events,
                         "[C++] Empty flow event list"};

}  // namespace

int exact::extract_flow_features_json(const char* events, const char* columns,
                                      char** out) noexcept {
    return exact_rows(kFlow, events, columns, out);
}

bool fast::extract_flow_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kFlow, events, columns, out);
}

}  // namespace netfeat

extern "C" NETFEAT_API int extract_flow_features_json(const char* events, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(
        "extract_flow_features_json", netfeat::fast::extract_flow_features_json,
        netfeat::exact::extract_flow_features_json, events, columns, out);
}
