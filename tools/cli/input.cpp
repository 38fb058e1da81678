#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "tempfile.h"

namespace nfcli {

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

InputSet::InputSet(const std::vector<std::string>& paths) {
    std::vector<std::string> list = paths;
    if (list.empty()) {
        if (::isatty(0) == 1)
            throw Fatal(
                "no log given, and the standard input is a terminal (use '-' to type events)");
        list.push_back("-");
    }
    bool stdin_taken = false;
    for (const std::string& path : list) {
        Input in;
        in.path = path;
        if (path == "-") {
            if (stdin_taken)
                throw Fatal("the standard input ('-') can be read only once");
            stdin_taken = true;
            in.name = "<stdin>";
            in.fd = 0;
            struct stat st {};
            if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
                in.rewindable = ::lseek(0, 0, SEEK_CUR) == 0;
                in.size = static_cast<std::uint64_t>(st.st_size);
                in.size_known = in.rewindable;
            }
            inputs_.push_back(in);
            continue;
        }
        in.name = path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Fatal("cannot open " + path + ": " + errno_text());
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const std::string why = errno_text();
            ::close(fd);
            throw Fatal("cannot read " + path + ": " + why);
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            throw Fatal("cannot read " + path + ": it is a directory");
        }
        in.fd = fd;
        if (S_ISREG(st.st_mode)) {
            in.rewindable = true;
            in.size = static_cast<std::uint64_t>(st.st_size);
            in.size_known = true;
        }
        inputs_.push_back(in);
    }
}

InputSet::~InputSet() {
    for (const Input& in : inputs_)
        if (in.fd > 0)
            ::close(in.fd);
}

void InputSet::make_rewindable() {
    for (Input& in : inputs_) {
        if (in.rewindable)
            continue;
        TempFile spool = TempFile::anonymous();
        std::vector<char> buf(kChunk);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in.fd, buf.data(), buf.size());
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw Fatal("cannot read " + in.name + ": " + errno_text());
            }
            spool.write(buf.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        if (in.fd > 0)
            ::close(in.fd);
        in.fd = spool.release_fd();
        in.rewindable = true;
        in.size = total;
        in.size_known = true;
    }
}

std::uint64_t InputSet::total_size() const {
    std::uint64_t total = 0;
    for (const Input& in : inputs_) {
        if (!in.size_known)
            return 0;
        total += in.size;
    }
    return total;
}

void between_passes() {
    const char* hook = std::getenv("NETFEAT_TEST_BETWEEN_PASSES");
    if (hook != nullptr && *hook != '\0' && std::system(hook) != 0)
        throw Fatal("NETFEAT_TEST_BETWEEN_PASSES failed");
}

LineReader::LineReader(const InputSet& inputs, const ReadExtent* limits, std::size_t max_line,
                       bool checksum)
    : set_(inputs),
      limits_(limits),
      max_line_(max_line),
      checksum_(checksum || limits != nullptr),
      buf_(kChunk) {
    extent_.bytes.assign(inputs.inputs().size(), 0);
    extent_.errors.assign(inputs.inputs().size(), std::string());
    extent_.crc.assign(inputs.inputs().size(), crc32(0L, Z_NULL, 0));
}

LineReader::~LineReader() {
    close_current();
}

void LineReader::close_current() {
    if (zs_ready_) {
        inflateEnd(&zs_);
        zs_ready_ = false;
    }
    fd_ = -1;
}

bool LineReader::open_next() {
    const Input& in = set_.inputs()[current_];
    opened_ = true;
    eof_ = false;
    line_number_ = 0;
    begin_ = end_ = 0;
    error_.clear();
    fd_ = in.fd;
    seekable_ = in.rewindable;
    raw_offset_ = raw_used_ = 0;
    raw_eof_ = false;
    raw_begin_ = raw_end_ = 0;
    form_ = Form::unknown;
    in_member_ = false;
    skipping_ = false;
    if (raw_.empty())
        raw_.resize(1 << 18);
    if (fd_ < 0) {
        error_ = "cannot open";
        eof_ = true;
        return false;
    }
    return true;
}

bool LineReader::read_raw() {
    if (raw_eof_)
        return false;
    if (raw_begin_ > 0) {
        std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
        raw_end_ -= raw_begin_;
        raw_begin_ = 0;
    }
    for (;;) {
        const std::size_t room = raw_.size() - raw_end_;
        const ssize_t n =
            seekable_ ? ::pread(fd_, raw_.data() + raw_end_, room, static_cast<off_t>(raw_offset_))
                      : ::read(fd_, raw_.data() + raw_end_, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error_ = "read error: " + errno_text() + "; " + lost_bytes();
            raw_eof_ = true;
            return false;
        }
        if (n == 0) {
            raw_eof_ = true;
            return false;
        }
        raw_end_ += static_cast<std::size_t>(n);
        raw_offset_ += static_cast<std::uint64_t>(n);
        return true;
    }
}

std::string LineReader::lost_bytes() const {
    const Input& in = set_.inputs()[current_];
    if (in.size_known && in.size >= raw_used_) {
        const std::uint64_t lost = in.size - raw_used_;
        return "its last " + plural(lost, "byte is", "bytes are") + " not read";
    }
    return "the rest of it is not read";
}

std::size_t LineReader::produce(char* to, std::size_t want) {
    if (form_ == Form::unknown) {
        while (raw_end_ - raw_begin_ < 2 && read_raw()) {
        }
        if (!error_.empty())
            return 0;
        const bool magic =
            raw_end_ - raw_begin_ >= 2 && raw_[raw_begin_] == 0x1f && raw_[raw_begin_ + 1] == 0x8b;
        form_ = magic ? Form::gzip : Form::plain;
        if (magic) {
            if (!zs_ready_) {
                zs_ = z_stream{};
                if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
                    error_ = "cannot read: out of memory";
                    return 0;
                }
                zs_ready_ = true;
            } else if (inflateReset(&zs_) != Z_OK) {
                error_ = "cannot read: out of memory";
                return 0;
            }
            in_member_ = true;
        }
    }
    if (form_ == Form::plain) {
        if (raw_begin_ == raw_end_ && !read_raw())
            return 0;
        const std::size_t n = std::min(want, raw_end_ - raw_begin_);
        std::memcpy(to, raw_.data() + raw_begin_, n);
        raw_begin_ += n;
        raw_used_ += n;
        return n;
    }
    for (;;) {
        if (raw_begin_ == raw_end_ && !read_raw()) {
            if (error_.empty() && in_member_)
                error_ = "compressed data ends early (truncated file)";
            return 0;
        }
        if (!in_member_) {
            // A member ended: another one follows, or nothing at all.
            while (raw_end_ - raw_begin_ < 2 && read_raw()) {
            }
            if (!error_.empty())
                return 0;
            if (raw_end_ - raw_begin_ >= 2 && raw_[raw_begin_] == 0x1f &&
                raw_[raw_begin_ + 1] == 0x8b) {
                if (inflateReset(&zs_) != Z_OK) {
                    error_ = "cannot read: out of memory";
                    return 0;
                }
                in_member_ = true;
            } else {
                error_ = "trailing data after the compressed stream: " + lost_bytes();
                return 0;
            }
        }
        zs_.next_in = raw_.data() + raw_begin_;
        zs_.avail_in = static_cast<uInt>(raw_end_ - raw_begin_);
        zs_.next_out = reinterpret_cast<Bytef*>(to);
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(want, 1u << 30));
        const int ret = inflate(&zs_, Z_NO_FLUSH);
        const std::size_t used = raw_end_ - raw_begin_ - zs_.avail_in;
        raw_begin_ += used;
        raw_used_ += used;
        const std::size_t made =
            static_cast<std::size_t>(reinterpret_cast<char*>(zs_.next_out) - to);
        if (ret == Z_STREAM_END) {
            in_member_ = false;  // what follows is checked on the next call
            if (made > 0)
                return made;
            continue;
        }
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
            error_ = std::string("corrupt compressed data (") +
                     (zs_.msg != nullptr ? zs_.msg : "invalid data") + "): " + lost_bytes();
            return 0;
        }
        if (ret == Z_MEM_ERROR) {
            error_ = "cannot read: out of memory";
            return 0;
        }
        if (made > 0)
            return made;
    }
}

bool LineReader::fill() {
    if (eof_)
        return false;
    // Keep the unfinished line at the front of the buffer, grow it when the
    // line fills the whole buffer.
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buf_.size() - end_ < kChunk / 2)
        buf_.resize(buf_.size() * 2);
    std::size_t want = std::min<std::size_t>(buf_.size() - end_, 1u << 30);
    if (limits_ != nullptr) {
        const std::uint64_t limit = limits_->bytes[current_];
        const std::uint64_t left =
            limit > extent_.bytes[current_] ? limit - extent_.bytes[current_] : 0;
        if (left < want)
            want = static_cast<std::size_t>(left);
        if (want == 0) {
            error_ = limits_->errors[current_];
            eof_ = true;
            return false;
        }
    }
    const std::size_t n = produce(buf_.data() + end_, want);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    if (checksum_)
        extent_.crc[current_] =
            crc32(extent_.crc[current_], reinterpret_cast<const Bytef*>(buf_.data() + end_),
                  static_cast<uInt>(n));
    end_ += n;
    extent_.bytes[current_] += static_cast<std::uint64_t>(n);
    return true;
}

bool LineReader::next(Line& line) {
    line.read_error.clear();
    line.too_long = false;
    while (current_ < set_.inputs().size()) {
        if (!opened_)
            open_next();
        for (;;) {
            const char* start = buf_.data() + begin_;
            const void* nl = std::memchr(start, '\n', end_ - begin_);
            if (nl != nullptr) {
                const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                line.input = current_;
                line.number = ++line_number_;
                begin_ += len + 1;
                if (skipping_ || len > max_line_) {
                    skipping_ = false;
                    line.text = {};
                    line.too_long = true;
                } else {
                    line.text = std::string_view(start, len);
                }
                return true;
            }
            // A line longer than the limit is dropped as it is read.
            if (skipping_ || end_ - begin_ > max_line_) {
                skipping_ = true;
                begin_ = end_;
            }
            if (fill())
                continue;
            // End of this input: a last line without a line feed, then any
            // read error, then the next input.
            if (end_ > begin_ || skipping_) {
                line.input = current_;
                line.number = ++line_number_;
                line.too_long = skipping_;
                line.text = skipping_ ? std::string_view()
                                      : std::string_view(buf_.data() + begin_, end_ - begin_);
                skipping_ = false;
                begin_ = end_;
                return true;
            }
            if (!error_.empty()) {
                extent_.errors[current_] = error_;
                line.text = {};
                line.input = current_;
                line.number = line_number_ + 1;
                line.read_error = error_;
                error_.clear();
                return true;
            }
            break;
        }
        if (limits_ != nullptr && (extent_.bytes[current_] != limits_->bytes[current_] ||
                                   extent_.crc[current_] != limits_->crc[current_]))
            throw Fatal(set_.inputs()[current_].name +
                        " changed while it was read: the second pass met other bytes than the "
                        "first");
        close_current();
        done_bytes_ += set_.inputs()[current_].size;
        ++current_;
        opened_ = false;
    }
    return false;
}

std::uint64_t LineReader::bytes_consumed() const {
    return done_bytes_ + (fd_ >= 0 ? raw_used_ : 0);
}

}  // namespace nfcli
