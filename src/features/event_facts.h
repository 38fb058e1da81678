// The facts of an event that the context windows read, taken from a parsed
// event. Reading is lenient: a member of an unexpected type reads as
// absent, since the spec set's extractors, not the windows, decide whether
// an event is rejected.
#pragma once

#include <simdjson.h>

#include "features/context.h"

namespace netfeat::features {

// Fills `facts` from `event` (an object; anything else gives empty facts).
// The texts of `facts` refer into the parsed document.
void read_context_event(simdjson::dom::element event, ContextEvent& facts);

}  // namespace netfeat::features
