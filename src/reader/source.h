// The reader's inputs as streams of decoded bytes: files, byte ranges of
// files, descriptors and memory, plain or gzip-compressed (recognised by the
// two magic bytes at the start of the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct inflate_state;

namespace nfreader {

struct InputPlan {
    enum class Kind { file, range, fd, memory };
    Kind kind = Kind::file;
    std::string path;
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t length = UINT64_MAX;
    std::uint64_t first_line = 1;
    int fd = -1;
    std::int64_t fd_start = -1;  // where a descriptor was when added; -1 when it cannot seek
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // Memory the reader holds itself (`data` points into it), e.g. the lines
    // of an event list.
    std::shared_ptr<const std::string> owned;
    // An event list's protocol: every event goes to its extractor, whatever
    // its "event_type" (-1: routed by "event_type").
    int route_to = -1;
    // What the exact path said of an event list that is no list ("" if none).
    std::string failure;
};

// Undecoded bytes of one input.
class RawSource {
  public:
    virtual ~RawSource() = default;
    // Up to n bytes into dst: the count, 0 at the end, -1 on an I/O error
    // (`error` says what).
    virtual long read(unsigned char* dst, std::size_t n, std::string& error) = 0;
};

// The decoded bytes of one input. What could not be read (corrupt or
// truncated gzip, trailing data after a gzip stream, I/O errors) ends the
// input and is kept as a message for a record.
class InputStream {
  public:
    // Opens the input; false with `error` set when it cannot be opened.
    bool open(const InputPlan& plan, std::string& error);
    ~InputStream();

    // Up to n decoded bytes into dst; 0 at the end of the input.
    std::size_t read(char* dst, std::size_t n);

    // Messages about data that could not be read, in order.
    std::vector<std::string> read_errors;
    // Raw bytes taken from the input so far (compressed bytes for gzip).
    std::uint64_t raw_consumed = 0;
    // With `digest` set (before the first read): the CRC-32 of those bytes.
    bool digest = false;
    unsigned long crc = 0;

  private:
    bool fill();  // more raw bytes into in_; false at the end or on an error
    std::size_t read_plain(char* dst, std::size_t n);
    std::size_t read_gzip(char* dst, std::size_t n);
    void lose_rest(const std::string& what);
    void took(const unsigned char* bytes, std::size_t n);

    std::unique_ptr<RawSource> raw_;
    std::vector<unsigned char> in_;
    std::size_t in_pos_ = 0, in_end_ = 0;
    bool raw_done_ = false;
    bool gzip_ = false;
    bool finished_ = false;
    // ISA-L's streaming inflate (igzip), one gzip member at a time.
    struct FreeInflate {
        void operator()(inflate_state* z) const;
    };
    std::unique_ptr<inflate_state, FreeInflate> z_;
};

}  // namespace nfreader
