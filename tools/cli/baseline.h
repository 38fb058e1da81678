// The baseline detector of 'netfeat run': deliberately simple, a yardstick
// for real detectors rather than one. Within one batch of one protocol,
// every feature x is mapped to y = log(1 + x) (sign kept for a negative x),
// and each event is scored by its largest robust z-score over the features:
//   z = (y - median(y)) / s,  s = 1.4826 * MAD,  MAD = median(|y - median(y)|)
// where the spread s is never taken below 1.2533 * the mean absolute
// deviation from the median: with values in a few clusters (a count that is
// 0 for 60% of the events) the MAD is 0 or tiny and would flag a whole
// cluster. A feature equal in every event scores 0. An event whose score
// exceeds the threshold is labelled -1 (anomaly), every other 1. A batch
// with fewer than kMinEvents events of the protocol is too small to judge:
// all 1.
#pragma once

#include <cstddef>
#include <vector>

namespace nfcli {

constexpr std::size_t kMinEvents = 10;

struct Scores {
    std::vector<double> score;         // per event: the largest |z|
    std::vector<std::size_t> feature;  // per event: the feature giving it
};

// `values` holds `rows` x `features` numbers, row after row.
Scores baseline_scores(const std::vector<double>& values, std::size_t rows, std::size_t features);

}  // namespace nfcli
