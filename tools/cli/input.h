// The command's inputs: the log files and the standard input, opened once
// and kept open for every pass (the reader reads them by descriptor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nfcli {

struct Input {
    std::string path;  // "-" for standard input
    std::string name;  // as shown in messages: the path, or "<stdin>"
    // Open from the start to the end of the run, so that every pass reads
    // the same file even when the path is given to another one (rotation).
    int fd = -1;
    bool rewindable = false;
    std::uint64_t size = 0;  // bytes on disk when known, else 0
    bool size_known = false;
};

class InputSet {
  public:
    // Checks that every path can be read; "-" (or no path at all) is the
    // standard input. Throws Fatal naming the first input it cannot read.
    explicit InputSet(const std::vector<std::string>& paths);
    ~InputSet();
    InputSet(const InputSet&) = delete;
    InputSet& operator=(const InputSet&) = delete;

    // Makes every input readable more than once: standard input and pipes
    // are copied to an unlinked temporary file first.
    void make_rewindable();

    const std::vector<Input>& inputs() const { return inputs_; }
    // The bytes of all inputs, or 0 when the size of one is unknown.
    std::uint64_t total_size() const;

  private:
    std::vector<Input> inputs_;
};

// Called between the two passes of a command. The shipped command does
// nothing here (cli/passes.cpp); the test build of the command
// (tests/tools/between_passes.cpp) changes a log at this point.
void between_passes();

}  // namespace nfcli
