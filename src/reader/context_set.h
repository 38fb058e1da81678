// The context set's stage: every valid event of a pass, routed or not, in
// input order, through one set of context windows; each event gives back its
// row of cells, which the features stage of its protocol keeps for its row.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "features/context.h"

namespace nfreader {

class ContextSet {
  public:
    explicit ContextSet(const netfeat::features::ContextSettings& settings);

    // One event, from its line's parsed object (null: parsed here from
    // `event`; a valid object that simdjson does not take, or an event list's
    // element that is no object, reads as an event without time or source).
    // The row lives until the next call.
    const std::vector<netfeat::features::Cell>& add(std::string_view event,
                                                    const simdjson::dom::element* doc);

    const netfeat::features::ContextWindows& windows() const { return windows_; }
    std::uint64_t late_events() const { return windows_.late_events(); }
    std::uint64_t untimed_events() const { return windows_.untimed_events(); }

  private:
    netfeat::features::ContextWindows windows_;
    std::vector<netfeat::features::Cell> row_;
    simdjson::dom::parser parser_;  // for events without their line's parse
};

// The parsed object of an event: `doc` when there is one, else a parse of
// its own with `parser` into `own` (null for a valid object that simdjson
// does not take, or a value that is no object).
const simdjson::dom::element* own_document(std::string_view event,
                                           const simdjson::dom::element* doc,
                                           simdjson::dom::parser& parser,
                                           simdjson::dom::element& own);

}  // namespace nfreader
