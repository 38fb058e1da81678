// The full check of one log line, and the wording of why a line is not one
// JSON object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "netfeat.h"

namespace nfreader {

// The deepest nesting a line may have: its event is handed to the library
// inside an array, which must stay within the library's limit.
constexpr std::size_t kMaxLineDepth = NETFEAT_MAX_DEPTH - 1;

// Why `line` (whitespace and a leading byte-order mark already trimmed) is
// not one JSON object, worded by nlohmann-json's parser: "not a JSON object
// but a string", "syntax error while parsing value - invalid literal; last
// read: 'tru' (column 4)", "nested deeper than 999 levels". Empty when the
// parser takes the line as one object within the nesting limit.
std::string bad_line_reason(std::string_view line);

}  // namespace nfreader
