// netfeat-bench --reader: the log reader (libnetfeat_reader.so) from a log
// file to numeric columns, next to the export's own rate on the same events.
#pragma once

#include <cstdint>
#include <string>

namespace netfeat_bench {

struct ReaderSettings {
    double size_mb = 200;
    int reps = 3;
    std::uint64_t seed = 1;
    double unusual = 0.01;
    std::string work_dir = "bench-data";
};

// Prints a Markdown table, one row per protocol.
int run_reader_cost(const ReaderSettings& settings);

}  // namespace netfeat_bench
