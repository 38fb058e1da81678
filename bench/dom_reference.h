// Reference (a): nlohmann-json parses the input into its DOM and dumps it
// again, the cost floor of any export built on that DOM.
#ifndef NETFEAT_BENCH_DOM_REFERENCE_H
#define NETFEAT_BENCH_DOM_REFERENCE_H

#include <cstddef>

#include "workload.h"

namespace netfeat_bench {

// Parses the event text (and the label text, when there is one) and dumps
// the event document; returns the size of the dump.
std::size_t dom_round_trip(const Input& input);

}  // namespace netfeat_bench

#endif
