// Reading the real monitor logs (one event per line) for the extractor tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace netfeat_test {

// The paths of the logs (*.ndjson) under <shared data>/monitor-logs/, sorted,
// so that a log added there is tested without a change here; empty when the
// folder cannot be listed.
inline std::vector<std::string> monitor_logs(const std::string& data) {
    std::vector<std::string> files;
    std::error_code e;
    for (std::filesystem::directory_iterator it(data + "/monitor-logs", e), end; !e && it != end;
         it.increment(e)) {
        if (it->path().extension() == ".ndjson")
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One log by name (without ".ndjson"), for tests of its known events.
inline std::string monitor_log(const std::string& data, const std::string& name) {
    return data + "/monitor-logs/" + name + ".ndjson";
}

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
