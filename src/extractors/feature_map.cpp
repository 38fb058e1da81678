/*
 * Builds each row as its own JSON object, then moves it into the output array instead of copying
 * it.
 */
#include "extractors/feature_map.h"

namespace netfeat {

Json feature_maps_to_json(const std::vector<FeatureMap>& rows) {
    Document out = Json::array();
    for (const FeatureMap& features : rows) {
        Document row = Json::object();
        for (const auto& [name, value] : features)
            (*row)[name] = value;
        out->push_back(std::move(*row));
    }
    return out.take();
}

}  // namespace netfeat
