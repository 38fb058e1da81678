/*
 * Scores rows one feature column at a time: the values are squashed to a log scale, their distance
 * from the column's median is divided by a robust spread, and each row keeps its largest result
 * with that column's index.
 */
#include "baseline.h"

#include <algorithm>
#include <cmath>

namespace nfcli {

namespace {

// Reorders v, so the caller passes a scratch copy, and v must not be empty. For {4, 1, 3, 2}, mid
// is 2, nth_element puts 3 there, the largest value before it is 2, and the result is 2.5.
double median(std::vector<double>& v) {
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1)
        return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    return (lower + upper) / 2;
}

double squash(double x) {
    return x >= 0 ? std::log1p(x) : -std::log1p(-x);
}

}  // namespace

Scores baseline_scores(const std::vector<double>& values, std::size_t rows, std::size_t features) {
    Scores s;
    s.score.assign(rows, 0.0);
    s.feature.assign(rows, 0);
    if (rows < kMinEvents)
        return s;
    std::vector<double> y(rows), scratch(rows);
    for (std::size_t f = 0; f < features; ++f) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = values[r * features + f];
            // A NaN would break the ordering that nth_element relies on, so non-finite values
            // count as 0.
            y[r] = std::isfinite(x) ? squash(x) : 0.0;
        }
        scratch = y;
        const double med = median(scratch);
        double mean_dev = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            scratch[r] = std::fabs(y[r] - med);
            mean_dev += scratch[r];
        }
        mean_dev /= static_cast<double>(rows);
        const double mad = median(scratch);
        const double scale = std::max(1.4826 * mad, 1.2533 * mean_dev);
        if (!(scale > 0))
            continue;  // the same value everywhere
        for (std::size_t r = 0; r < rows; ++r) {
            const double z = std::fabs(y[r] - med) / scale;
            // On a tie the strict comparison keeps the lower feature index.
            if (z > s.score[r]) {
                s.score[r] = z;
                s.feature[r] = f;
            }
        }
    }
    return s;
}

}  // namespace nfcli
