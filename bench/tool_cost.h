// netfeat-bench --tool: the netfeat command's own cost next to the library
// calls it makes, on generated logs.
#pragma once

#include <cstdint>
#include <string>

namespace netfeat_bench {

struct ToolSettings {
    std::string tool;  // the netfeat executable
    double size_mb = 400;
    int reps = 3;
    std::uint64_t seed = 1;
    double unusual = 0.01;
    std::string work_dir = "bench-data";
};

// Prints a Markdown table, one row per command measured.
int run_tool_cost(const ToolSettings& settings);

}  // namespace netfeat_bench
