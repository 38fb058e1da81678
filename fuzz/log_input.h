// The input both reader fuzzers take: a settings byte, then a log whose
// lines are cut at '\n' exactly as the reader cuts them, so that a finding
// names the line it is about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct FuzzLog {
    unsigned settings = 0;
    std::string_view text;
    std::vector<std::string_view> lines;
};

// False for an input with nothing to read, or one that starts as gzip (the
// reader would inflate it rather than read its lines).
inline bool fuzz_log(const std::uint8_t* data, std::size_t size, FuzzLog& log) {
    if (size == 0)
        return false;
    log.settings = data[0];
    log.text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    if (log.text.size() >= 2 && static_cast<unsigned char>(log.text[0]) == 0x1f &&
        static_cast<unsigned char>(log.text[1]) == 0x8b)
        return false;
    for (std::size_t start = 0; start < log.text.size();) {
        std::size_t nl = log.text.find('\n', start);
        if (nl == std::string_view::npos)
            nl = log.text.size();
        log.lines.push_back(log.text.substr(start, nl - start));
        start = nl + 1;
    }
    return true;
}
