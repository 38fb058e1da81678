/*
 * Turns a file, a byte range of one, a descriptor or a block of memory into a single stream of
 * plain bytes, decompressing gzip on the way. open() builds the raw source and looks at the first
 * two bytes; read() then takes the plain or the gzip path for the whole stream, so open() must
 * have succeeded first. Raw bytes are counted, and checksummed if asked, as they arrive and before
 * any decompression. Trouble met while reading is no failed call: a message goes into read_errors
 * and the stream ends, after handing out what was decoded before it.
 */
#include "reader/source.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nfreader {
namespace {

constexpr std::size_t kRawChunk = 256 * 1024;

// Reads errno, so it must be called before any other call that could change it, such as the
// close() on a failure path.
std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// What an igzip status says is wrong with the data.
const char* inflate_problem(int status) {
    switch (status) {
        case ISAL_INVALID_BLOCK:
            return "invalid block";
        case ISAL_INVALID_SYMBOL:
            return "invalid code";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "incorrect header check";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "incorrect data check";
        case ISAL_NEED_DICT:
            return "a preset dictionary is needed";
        default:
            return "igzip error";
    }
}

// A fresh decoder for the next gzip member: its header is read, its
// trailer's CRC-32 checked.
void start_member(inflate_state& z) {
    isal_inflate_reset(&z);
    z.crc_flag = ISAL_GZIP;
}

// A descriptor, from its current position: a whole file the reader opened,
// a byte range of one, or a caller's descriptor (never closed here).
class FdSource : public RawSource {
  public:
    // A limit of UINT64_MAX means no limit: read() then goes on until the descriptor itself ends.
    FdSource(int fd, bool owned, std::uint64_t limit) : fd_(fd), owned_(owned), left_(limit) {}
    ~FdSource() override {
        if (owned_)
            ::close(fd_);
    }
    long read(unsigned char* dst, std::size_t n, std::string& error) override {
        if (left_ == 0)
            return 0;
        // Never asks for more than the range still holds: with 100 bytes left and room for 262144,
        // it asks for 100, and the call after those are read returns 0 as at a file's end.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        for (;;) {
            const ssize_t got = ::read(fd_, dst, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = system_error("read error");
                return -1;
            }
            // The no-limit value must stay as it is, so only a real limit is counted down.
            if (left_ != UINT64_MAX)
                left_ -= static_cast<std::uint64_t>(got);
            return static_cast<long>(got);
        }
    }

  private:
    int fd_;
    bool owned_;
    std::uint64_t left_;
};

class MemorySource : public RawSource {
  public:
    MemorySource(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
    long read(unsigned char* dst, std::size_t n, std::string&) override {
        n = std::min(n, left_);
        // An empty input may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0)
            std::memcpy(dst, data_, n);
        data_ += n;
        left_ -= n;
        return static_cast<long>(n);
    }

  private:
    const unsigned char* data_;
    std::size_t left_;
};

int open_readable(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = system_error("cannot read " + path);
        return -1;
    }
    struct stat st {};
    // Opening a directory for reading succeeds on Linux and only read() fails, so it is caught
    // here with a clearer message. A failing fstat is let pass.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = "cannot read " + path + ": it is a directory";
        return -1;
    }
    return fd;
}

}  // namespace

bool InputStream::open(const InputPlan& plan, std::string& error) {
    bool detect = true;
    switch (plan.kind) {
        case InputPlan::Kind::file: {
            const int fd = open_readable(plan.path, error);
            if (fd < 0)
                return false;
            raw_ = std::make_unique<FdSource>(fd, true, UINT64_MAX);
            break;
        }
        case InputPlan::Kind::range: {
            const int fd = open_readable(plan.path, error);
            if (fd < 0)
                return false;
            // No FdSource owns the descriptor yet, so a failed seek has to close it by hand, once
            // the message has been made from errno.
            if (::lseek(fd, static_cast<off_t>(plan.offset), SEEK_SET) < 0) {
                error = system_error("cannot seek in " + plan.path);
                ::close(fd);
                return false;
            }
            raw_ = std::make_unique<FdSource>(fd, true, plan.length);
            detect = false;  // a range is a piece of an uncompressed file
            break;
        }
        case InputPlan::Kind::fd:
            raw_ = std::make_unique<FdSource>(plan.fd, false, UINT64_MAX);
            break;
        case InputPlan::Kind::memory:
            raw_ = std::make_unique<MemorySource>(plan.data, plan.size);
            break;
    }
    // A pipe may deliver a single byte at a time, hence the loop below. It stops at the end of
    // input or at a read error, and neither makes open() fail.
    in_.resize(kRawChunk);
    // Two bytes tell gzip from plain text (short inputs are plain).
    while (detect && in_end_ < 2 && fill()) {
    }
    gzip_ = detect && in_end_ >= 2 && in_[0] == 0x1f && in_[1] == 0x8b;
    if (gzip_) {
        z_.reset(new inflate_state);
        isal_inflate_init(z_.get());
        z_->crc_flag = ISAL_GZIP;
    }
    return true;
}

InputStream::~InputStream() = default;

void InputStream::FreeInflate::operator()(inflate_state* z) const {
    delete z;
}

// Appends one raw read to the unread bytes in in_[in_pos_, in_end_). False means the end or an
// error; both set raw_done_, so the source is not asked again. Callers come with at most one
// unread byte, which leaves room to read: a read of zero bytes would pass for the end of input.
bool InputStream::fill() {
    if (raw_done_)
        return false;
    if (in_pos_ > 0 && in_pos_ == in_end_)
        in_pos_ = in_end_ = 0;
    // No room behind the unread bytes, so they move to the front: with in_pos_ 262143 and in_end_
    // 262144, one byte moves and 262143 become free.
    if (in_end_ == in_.size()) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
        in_end_ -= in_pos_;
        in_pos_ = 0;
    }
    std::string error;
    const long got = raw_->read(in_.data() + in_end_, in_.size() - in_end_, error);
    if (got < 0) {
        raw_done_ = true;
        read_errors.push_back(error + "; the rest of it is not read");
        return false;
    }
    if (got == 0) {
        raw_done_ = true;
        return false;
    }
    took(in_.data() + in_end_, static_cast<std::size_t>(got));
    in_end_ += static_cast<std::size_t>(got);
    return true;
}

// Must see each raw byte once and in input order, since the checksum carries on from its previous
// value.
void InputStream::took(const unsigned char* bytes, std::size_t n) {
    raw_consumed += static_cast<std::uint64_t>(n);
    if (digest)
        crc = crc32_gzip_refl(crc, bytes, n);  // zlib's CRC-32, at several times its speed
}

// May return fewer than n bytes. For n above 0, a return of 0 means the stream is over.
std::size_t InputStream::read(char* dst, std::size_t n) {
    if (finished_ || n == 0)
        return 0;
    return gzip_ ? read_gzip(dst, n) : read_plain(dst, n);
}

std::size_t InputStream::read_plain(char* dst, std::size_t n) {
    // The buffer holds only what open() read to detect gzip. Once that is handed out, reads bypass
    // it: a 300-byte file read with n = 1000 gives 300 from the buffer, then 0 from the source.
    if (in_pos_ == in_end_ && !raw_done_) {
        // Nothing buffered: straight into the caller's memory.
        std::string error;
        const long got = raw_->read(reinterpret_cast<unsigned char*>(dst), n, error);
        if (got > 0) {
            took(reinterpret_cast<const unsigned char*>(dst), static_cast<std::size_t>(got));
            return static_cast<std::size_t>(got);
        }
        raw_done_ = true;
        if (got < 0)
            read_errors.push_back(error + "; the rest of it is not read");
        finished_ = true;
        return 0;
    }
    if (in_pos_ == in_end_ && !fill()) {
        finished_ = true;
        return 0;
    }
    const std::size_t take = std::min(n, in_end_ - in_pos_);
    std::memcpy(dst, in_.data() + in_pos_, take);
    in_pos_ += take;
    return take;
}

// Counts what is left of the raw input (without holding it) and notes it
// as lost.
void InputStream::lose_rest(const std::string& what) {
    // The buffer is emptied before each fill, so in_end_ is then just what that fill brought: 10
    // unread bytes and fills of 262144 and 50 make 262204. Going through fill() keeps the raw
    // count and checksum covering the lost bytes too.
    std::uint64_t rest = in_end_ - in_pos_;
    in_pos_ = in_end_ = 0;
    while (fill()) {
        rest += in_end_;
        in_pos_ = in_end_ = 0;
    }
    std::string message = what;
    if (rest > 0)
        message += ": its last " + std::to_string(rest) + (rest == 1 ? " byte is" : " bytes are") +
                   " not read";
    read_errors.push_back(message);
    finished_ = true;
}

std::size_t InputStream::read_gzip(char* dst, std::size_t n) {
    inflate_state& z = *z_;
    for (;;) {
        if (in_pos_ == in_end_ && !fill()) {
            lose_rest("compressed data ends early (truncated file)");
            return 0;
        }
        // igzip's counters are 32 bits wide, so a larger request is cut to 1 GiB; the caller gets
        // the rest by reading again.
        const std::size_t room = std::min<std::size_t>(n, 1u << 30);
        z.next_in = in_.data() + in_pos_;
        z.avail_in = static_cast<std::uint32_t>(in_end_ - in_pos_);
        z.next_out = reinterpret_cast<std::uint8_t*>(dst);
        z.avail_out = static_cast<std::uint32_t>(room);
        const int status = isal_inflate(&z);
        const std::size_t produced = room - z.avail_out;
        // Where igzip stopped: the first compressed byte it did not take.
        const std::uint64_t at = raw_consumed - z.avail_in;
        // igzip hands back the bytes it read past a member's end.
        in_pos_ = in_end_ - z.avail_in;
        if (status == ISAL_DECOMP_OK && z.block_state == ISAL_BLOCK_FINISH) {
            // Another member may follow; anything else is trailing data.
            while (in_end_ - in_pos_ < 2 && fill()) {
            }
            // Fewer than two bytes here means the raw input has ended, so a single leftover byte
            // can't start a member and counts as trailing data.
            const std::size_t left = in_end_ - in_pos_;
            if (left == 0) {
                finished_ = true;
            } else if (left >= 2 && in_[in_pos_] == 0x1f && in_[in_pos_ + 1] == 0x8b) {
                start_member(z);
            } else {
                lose_rest("trailing data after the compressed stream");
            }
            // An empty member produces nothing, and returning 0 for it would tell the caller the
            // stream is over, so the loop goes on to the next member.
            if (produced > 0 || finished_)
                return produced;
            continue;
        }
        if (status != ISAL_DECOMP_OK) {
            // The position was worked out before this call because lose_rest() reads on and raises
            // raw_consumed. Output decoded ahead of the damage is still returned; the next read()
            // gives 0.
            lose_rest(std::string("corrupt compressed data (") + inflate_problem(status) +
                      ") near compressed byte " + std::to_string(at));
            return produced;
        }
        // With no output yet, the decoder needs more input, and the next turn fills the buffer.
        if (produced > 0)
            return produced;
    }
}

}  // namespace nfreader
