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

// CPU seconds of protocol p's export (0 flow ... 3 tls) on the events of the
// log at `path`, in batches of 10000 (the texts built outside the timing).
double export_cpu_seconds(const std::string& path, int protocol);

}  // namespace netfeat_bench
