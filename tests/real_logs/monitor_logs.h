// Reading the real monitor logs (one event per line) for the extractor tests.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace netfeat_test {

// The logs under <shared data>/monitor-logs/, without their ".ndjson".
inline const char* const kMonitorLogs[] = {"datasci-course-fileinfo", "slips-test6",
                                           "stamus-training-02",      "stamus-training-03",
                                           "surevego-testdata",       "verify-expected"};

// The non-empty lines of a file; empty when it cannot be read.
inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The first line of a file that contains `needle`, or the empty text.
inline std::string first_line_containing(const std::string& path, const std::string& needle) {
    for (const std::string& line : read_lines(path)) {
        if (line.find(needle) != std::string::npos)
            return line;
    }
    return {};
}

// The events of `lines` as one JSON array text.
inline std::string as_array(const std::vector<std::string>& lines) {
    std::string text = "[";
    for (const std::string& line : lines) {
        if (text.size() > 1)
            text += ',';
        text += line;
    }
    return text + "]";
}

// How often `needle` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace netfeat_test
