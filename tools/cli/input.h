// Reading the monitor's logs: files, standard input and gzip-compressed
// data (recognised by its content, whatever the file is called), one line
// at a time through a buffer of bounded size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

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

// What a pass read of each input: the (decompressed) bytes, and the read
// error that ended it, if any. A second pass reads exactly as much and
// meets the same error at the same place.
struct ReadExtent {
    std::vector<std::uint64_t> bytes;
    std::vector<std::string> errors;
    std::vector<unsigned long> crc;  // CRC-32 of the bytes read (when asked for)
};

// Runs the shell command in NETFEAT_TEST_BETWEEN_PASSES, if set: the test
// suite's way to change a log between the two passes of a command.
void between_passes();

struct Line {
    std::string_view text;  // without the line feed; valid until the next call
    std::size_t input = 0;  // index into InputSet::inputs()
    std::uint64_t number = 0;
    std::string read_error;  // set instead of text when the input cannot be read further
    bool too_long = false;   // a line longer than the limit: skipped, no text
};

class LineReader {
  public:
    // `limits`, when given, is what a first pass read: this one reads
    // exactly as much, and throws Fatal when an input turns out to hold
    // other bytes than the first pass read (rewritten in place).
    // A line longer than `max_line` bytes is not kept: it comes back with
    // too_long set, and the memory held stays about `max_line`.
    // `checksum`: keep the CRC-32 of what is read, for a second pass to
    // compare (always done when `limits` are given).
    LineReader(const InputSet& inputs, const ReadExtent* limits = nullptr,
               std::size_t max_line = std::size_t{16} << 20, bool checksum = false);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool next(Line& line);

    // Raw bytes consumed so far, for the progress bar.
    std::uint64_t bytes_consumed() const;
    // What was read of each input (complete once next() returned false).
    const ReadExtent& extent() const { return extent_; }

  private:
    bool open_next();
    void close_current();
    bool fill();  // false at the end of the current input (or on a read error)
    // Up to `want` bytes of the current input's text at `to`: 0 at its end
    // or on an error (then error_ is set).
    std::size_t produce(char* to, std::size_t want);
    bool read_raw();  // more compressed (or plain) bytes; false at the end
    std::string lost_bytes() const;

    const InputSet& set_;
    const ReadExtent* limits_;
    ReadExtent extent_;
    std::size_t current_ = 0;
    bool opened_ = false;
    bool eof_ = false;
    // The current input: its raw bytes are read by this reader itself and,
    // when they start with the gzip magic, inflated by zlib member after
    // member. (zlib's gzread would stop silently at text after the last
    // member and name the file by its descriptor in errors.)
    int fd_ = -1;
    bool seekable_ = false;
    std::uint64_t raw_offset_ = 0;  // raw bytes read of the current input
    std::uint64_t raw_used_ = 0;    // raw bytes consumed of the current input
    bool raw_eof_ = false;
    enum class Form { unknown, plain, gzip } form_ = Form::unknown;
    z_stream zs_{};
    bool zs_ready_ = false;  // zs_ is initialised
    bool in_member_ = false;
    std::vector<unsigned char> raw_;
    std::size_t raw_begin_ = 0, raw_end_ = 0;
    std::uint64_t line_number_ = 0;
    std::size_t max_line_;
    bool checksum_;
    bool skipping_ = false;         // inside a line longer than max_line_
    std::uint64_t done_bytes_ = 0;  // raw bytes of the inputs already finished
    std::string error_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace nfcli
