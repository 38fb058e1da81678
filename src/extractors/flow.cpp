// Flow features: the five counters of each event's "flow" section plus one
// indicator column per distinct "state" and "reason" text of the batch.
#include "extractors/feature_table.h"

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

}  // namespace

const Table kFlowTable = {"extract_flow_features_json",
                          kFlowFeatures,
                          sizeof kFlowFeatures / sizeof kFlowFeatures[0],
                          /*doubles=*/false,
                          /*section_required=*/false,
                          Listing::before_events,
                          "[C++] Empty flow event list",
                          ColumnType::u64};

}  // namespace netfeat
