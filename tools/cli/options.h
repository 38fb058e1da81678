// Command-line options of the subcommands.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common.h"

namespace nfcli {

// A bad command line: printed with a hint to --help, exit status 1.
struct UsageError : Fatal {
    using Fatal::Fatal;
};

struct OptionSpec {
    const char* long_name;  // "protocol"
    char short_name;        // 'p', or 0
    bool takes_value;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // by long name; flags hold ""
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// Parses `args` against `specs` plus the options every subcommand takes
// (--batch-size, --strict, --quiet, --timings, --help). Throws UsageError.
ParsedArgs parse_args(const std::vector<std::string>& args, std::vector<OptionSpec> specs);

// The options every subcommand shares.
struct CommonOptions {
    std::size_t batch_size = 10000;
    std::size_t batch_bytes = std::size_t{64} << 20;  // a batch ends at this much event text
    std::size_t max_line = std::size_t{16} << 20;     // a longer line is skipped
    bool strict = false;
    bool quiet = false;
};
CommonOptions common_options(const ParsedArgs& args);

Proto protocol_option(const ParsedArgs& args, bool required);
double number_option(const ParsedArgs& args, const std::string& name, double fallback);

}  // namespace nfcli
