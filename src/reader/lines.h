// The lines stage: what a line of the read buffer is (an event's text, a
// blank line, or a line too long to hold), as values; the reader numbers
// the lines and records what they say.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nfreader {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool all_space(const char* p, const char* e) {
    for (; p < e; ++p)
        if (!is_space(*p))
            return false;
    return true;
}

enum class LineKind { event, blank, too_long, stray_mark };

// The line [b, e) (without its newline): its event's text in `event`, the
// UTF-8 byte-order mark at its start and the whitespace around it left out.
// A second mark, or one after leading whitespace, is no JSON (nlohmann-json
// takes a mark only as a text's first bytes, and simdjson would skip it):
// stray_mark, with `event` at that mark.
LineKind line_event(const char* b, const char* e, std::size_t max_line, std::string_view& event);

// The reason of the record of a line whose mark `column` (from 1) is stray.
std::string stray_mark_reason(std::size_t column);

// The reason of the record of a line of `bytes` bytes over the limit.
std::string too_long_reason(std::size_t bytes, std::size_t max_line);

}  // namespace nfreader
