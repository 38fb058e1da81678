// Everything the tool says on the error stream: diagnostics with their
// location, the final counts, and the progress bar. Every line goes out in
// one write, after the progress bar has been cleared, so that nothing is
// interleaved or garbled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nfcli {

class Reporter {
  public:
    // `prefix` starts the tool's own messages ("netfeat extract").
    Reporter(std::string prefix, bool quiet);

    // A message of the tool itself: "netfeat extract: <text>".
    void say(std::string_view text);
    // A message about one place of the input: "<where>: <text>".
    void at(std::string_view where, std::string_view text);
    // Text written verbatim (one or more complete lines).
    void raw(std::string_view text);

    // A message about one input line, like at(). While held (between hold()
    // and release()), such messages wait and then come out sorted by
    // `order` (the line's place in the input): a batch's lines are reported
    // in input order, whether the reader or a library call found them bad.
    void at_line(std::uint64_t order, std::string_view where, std::string_view text);
    void hold() { holding_ = true; }
    // Writes the messages held so far; holding goes on until stop_holding().
    void release();
    void stop_holding() {
        release();
        holding_ = false;
    }

    bool quiet() const { return quiet_; }
    bool shows_progress() const { return bar_enabled_; }

    // Progress bar: shown only when the error stream is a terminal and the
    // run is not --quiet. `total` is 0 when the input size is unknown.
    void progress_begin(std::string label, std::uint64_t total);
    void progress(std::uint64_t bytes, std::uint64_t events);
    void progress_end();

  private:
    void clear_bar();
    void draw_bar(std::uint64_t bytes, std::uint64_t events);
    void emit(const std::string& line);

    bool holding_ = false;
    std::vector<std::pair<std::uint64_t, std::string>> held_;
    std::string prefix_;
    bool quiet_;
    bool bar_enabled_;
    bool bar_shown_ = false;
    std::string label_;
    std::uint64_t total_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace nfcli
