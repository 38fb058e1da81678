// The subcommands. Each takes its arguments (without the subcommand's name)
// and returns the exit status: 0 done, 2 input lines or events were
// skipped; failures throw Fatal (exit status 1).
#pragma once

#include <string>
#include <vector>

#include "reading.h"
#include "report.h"

namespace nfcli {

using Args = std::vector<std::string>;

int extract_command(const Args& args);
int columns_command(const Args& args);
int tag_command(const Args& args);
int summary_command(const Args& args);
int run_command(const Args& args);

extern const char* const kExtractHelp;
extern const char* const kColumnsHelp;
extern const char* const kTagHelp;
extern const char* const kSummaryHelp;
extern const char* const kRunHelp;

// The closing lines on the error stream, and the exit status they imply.
int finish(Reporter& reporter, const Counts& counts);

// Writes `text` to standard output, throwing Fatal when it cannot.
void print_stdout(const std::string& text);

}  // namespace nfcli
