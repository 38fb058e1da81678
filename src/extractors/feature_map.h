// The row table of the DNS and TLS extractors.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "boundary/frame.h"

namespace netfeat {

// One output row before it becomes JSON: feature name to value, names in
// ascending byte order.
using FeatureMap = std::map<std::string, double>;

// An array of one object per row, in order; every value a floating-point
// number, so it always prints with a fraction (2.0). No rows give [].
Json feature_maps_to_json(const std::vector<FeatureMap>& rows);

// The five DNS features of one "dns" object; never fails.
FeatureMap dns_feature_row(const Json& dns);

// The four TLS features of one event; raises for the shapes it rejects.
FeatureMap tls_feature_row(const Json& event);

}  // namespace netfeat
