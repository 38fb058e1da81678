// Anomaly tagging: writes the detector's labels back onto the events as a
// boolean "anomaly" member.
#include "annotate/tag.h"

#include "events/accessors.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// A label marks an anomaly when it reads as -1 as a 32-bit integer; a label
// that is not a number or boolean raises a type error.
bool marks_anomaly(const Json& label) {
    return read_int32(label) == -1;
}

}  // namespace

int tag_events(const char* events_text, const char* labels_text, char** out) {
    Document events = parse_text(events_text);
    const Document labels = parse_text(labels_text);
    if (!events->is_array() || !labels->is_array())
        return NETFEAT_NO_MEMORY;
    if (events->size() != labels->size())
        return NETFEAT_LENGTH_MISMATCH;
    for (std::size_t i = 0; i < events->size(); ++i) {
        const bool anomaly = marks_anomaly((*labels)[i]);
        // A null event becomes an object (made first, so that a failed
        // allocation leaves the null intact); an event that is neither
        // object nor null raises the type error of operator[].
        Json& event = (*events)[i];
        if (event.is_null())
            event = Json::object();
        event["anomaly"] = anomaly;
    }
    return hand_out(*events, out);
}

}  // namespace netfeat
