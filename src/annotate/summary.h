// The batch summary's counts, which both of its paths gather, and the one
// writer of its row.
#pragma once

#include <cstdint>

#include "boundary/dispatch.h"
#include "events/columns.h"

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

}  // namespace netfeat
