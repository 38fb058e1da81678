// Times as the monitor writes them: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of 1 to 9 digits, then a "+hhmm" or "-hhmm" offset ("+hh:mm" and
// "Z" are read too). Certificate dates have no offset and are UTC.
#pragma once

#include <cstdint>
#include <string_view>

namespace netfeat::features {

// Seconds since 1970-01-01T00:00:00Z of an event's timestamp, whose offset
// is required. False for any other text, an impossible date or time, or a
// year outside 1970-2105 (seconds that fit in 32 bits).
bool parse_event_time(std::string_view text, std::int64_t& seconds);

// Microseconds since 1970 of a time whose offset may be absent (UTC), with
// the same checks; digits of the fraction past the sixth are dropped.
bool parse_time_micros(std::string_view text, std::int64_t& micros);

}  // namespace netfeat::features
