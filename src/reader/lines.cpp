/*
 * Classifies one raw line and trims it to its event's text, without copying.
 */
#include "reader/lines.h"

#include <cstring>

namespace nfreader {

LineKind line_event(const char* b, const char* e, std::size_t max_line, std::string_view& event) {
    // Measured before trimming, so an overlong line of spaces counts as too long, not blank.
    if (static_cast<std::size_t>(e - b) > max_line)
        return LineKind::too_long;
    const char* s = b;
    if (e - s >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0)
        s += 3;
    while (s < e && is_space(*s))
        ++s;
    const char* t = e;
    while (t > s && is_space(t[-1]))
        --t;
    if (s == t)
        return LineKind::blank;
    // Points into the caller's buffer; the other outcomes leave `event` untouched.
    event = std::string_view(s, static_cast<std::size_t>(t - s));
    return LineKind::event;
}

std::string too_long_reason(std::size_t bytes, std::size_t max_line) {
    return "line of " + std::to_string(bytes) + " bytes, longer than the limit of " +
           std::to_string(max_line);
}

}  // namespace nfreader
