// The batch summary's counts, which both of its paths gather, and the one
// writer of its row.
#pragma once

#include <cstdint>

#include "events/columns.h"
#include "events/document.h"

namespace netfeat {

// In the order of kProtocols.
struct SummaryCounts {
    bool present[4] = {};
    std::int64_t total[4] = {};
    std::int64_t anomalies[4] = {};
    std::int64_t addresses = 0;
};

// Writes the summary row "[{...}]", shaped by `list`.
void write_summary(const SummaryCounts& counts, const ColumnList& list, FastOutput& out);

// The exact path of the batch summary: hands its row out in *out and returns
// 0, or 2 when the block could not be allocated; throws on any other failure.
int summary_rows(const char* batch, const char* columns, char** out);

namespace fast {
// The fast path of the batch summary (declines what it is not certain of).
bool extract_meta_features_json(const char* batch, const char* columns, FastOutput& out);
}  // namespace fast

}  // namespace netfeat
