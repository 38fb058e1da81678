// HTTP features: byte lengths of four HTTP texts, the status code, and the
// byte counters of the flow the transaction belongs to.
#include "extractors/feature_table.h"

namespace netfeat {

namespace {

constexpr Feature kHttpFeatures[] = {
    {"method_len", "http", "http_method", Rule::utf8_length},
    {"url_len", "http", "url", Rule::utf8_length},
    {"user_agent_len", "http", "http_user_agent", Rule::utf8_length},
    {"status", "http", "status", Rule::int32},
    {"content_type_len", "http", "http_content_type", Rule::utf8_length},
    {"bytes_toclient", "flow", "bytes_toclient", Rule::counter},
    {"bytes_toserver", "flow", "bytes_toserver", Rule::counter},
};

}  // namespace

const Table kHttpTable = {nullptr,
                          kHttpFeatures,
                          sizeof kHttpFeatures / sizeof kHttpFeatures[0],
                          /*doubles=*/false,
                          /*section_required=*/false,
                          Listing::with_rows,
                          nullptr,
                          ColumnType::i64};

}  // namespace netfeat
