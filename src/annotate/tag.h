// Anomaly tagging: the detector's labels written back onto the events.
#pragma once

#include "events/document.h"

namespace netfeat {

// The exact path of tagging: hands the tagged events out in *out and returns
// 0 (2 when the block could not be allocated), or returns the status of a
// call that fails before anything is handed out (events or labels not
// arrays, lengths that differ); throws on any other failure.
int tag_events(const char* events, const char* labels, char** out);

namespace fast {
// The fast path of tagging (declines what it is not certain of).
bool tag_anomalies_json(const char* events, const char* labels, FastOutput& out);
}  // namespace fast

}  // namespace netfeat
