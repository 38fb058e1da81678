#include "reader/lines.h"

#include <cstring>

namespace nfreader {
namespace {

bool starts_with_mark(const char* s, const char* e) {
    return e - s >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0;
}

}  // namespace

LineKind line_event(const char* b, const char* e, std::size_t max_line, std::string_view& event) {
    if (static_cast<std::size_t>(e - b) > max_line)
        return LineKind::too_long;
    const char* s = b;
    if (starts_with_mark(s, e))
        s += 3;
    while (s < e && is_space(*s))
        ++s;
    const char* t = e;
    while (t > s && is_space(t[-1]))
        --t;
    if (s == t)
        return LineKind::blank;
    event = std::string_view(s, static_cast<std::size_t>(t - s));
    return starts_with_mark(s, t) ? LineKind::stray_mark : LineKind::event;
}

std::string stray_mark_reason(std::size_t column) {
    return "byte-order mark after the start of the line (column " + std::to_string(column) + ")";
}

std::string too_long_reason(std::size_t bytes, std::size_t max_line) {
    return "line of " + std::to_string(bytes) + " bytes, longer than the limit of " +
           std::to_string(max_line);
}

}  // namespace nfreader
