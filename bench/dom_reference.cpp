/*
 * Adds the label count to the dump's length, so the results of both parses reach the caller and
 * stay used.
 */
#include "dom_reference.h"

#include <nlohmann/json.hpp>

namespace netfeat_bench {

std::size_t dom_round_trip(const Input& input) {
    const nlohmann::json events = nlohmann::json::parse(input.events.c_str());
    std::size_t labels = 0;
    if (!input.labels.empty()) {
        labels = nlohmann::json::parse(input.labels.c_str()).size();
    }
    return events.dump().size() + labels;
}

}  // namespace netfeat_bench
