// An event list held in memory (the JSON text an export takes) as the
// reader's lines: one line per event, in order.
#pragma once

#include <string>
#include <string_view>

namespace nfreader {

struct EventLines {
    // One line per event, each ending in '\n'; an empty list gives one blank
    // line, so that reading it still yields a batch (without rows).
    std::string lines;
    // Set instead when the text is no event list at all: what the exports'
    // exact path says of it ("" otherwise).
    std::string failure;
};

// The events of `text` as an export takes them: the elements of an array;
// a text that is not an array is read as the exports read it (an object's
// values, null as no event, any other value as one event). An element's
// text is kept as written, its line breaks (whitespace in valid JSON)
// turned into spaces.
EventLines event_lines(std::string_view text);

}  // namespace nfreader
