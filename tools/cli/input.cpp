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

LineReader::LineReader(const InputSet& inputs, const ReadExtent* limits)
    : set_(inputs), limits_(limits), buf_(kChunk) {
    extent_.bytes.assign(inputs.inputs().size(), 0);
    extent_.errors.assign(inputs.inputs().size(), std::string());
    extent_.crc.assign(inputs.inputs().size(), crc32(0L, Z_NULL, 0));
}

LineReader::~LineReader() {
    close_current();
}

void LineReader::close_current() {
    if (gz_ != nullptr) {
        gzclose_r(gz_);
        gz_ = nullptr;
    }
}

bool LineReader::open_next() {
    const Input& in = set_.inputs()[current_];
    int fd;
    if (in.fd >= 0) {
        if (in.rewindable)
            ::lseek(in.fd, 0, SEEK_SET);
        fd = ::dup(in.fd);
    } else {
        fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    opened_ = true;
    eof_ = false;
    line_number_ = 0;
    begin_ = end_ = 0;
    error_.clear();
    if (fd < 0) {
        error_ = "cannot open: " + errno_text();
        eof_ = true;
        return false;
    }
    gz_ = gzdopen(fd, "rb");
    if (gz_ == nullptr) {
        ::close(fd);
        error_ = "cannot open: out of memory";
        eof_ = true;
        return false;
    }
    gzbuffer(gz_, 1 << 18);
    return true;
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
    const int n = gzread(gz_, buf_.data() + end_, static_cast<unsigned>(want));
    if (n <= 0) {
        int code = Z_OK;
        const char* message = gzerror(gz_, &code);
        if (n < 0 || code != Z_OK) {
            if (code == Z_ERRNO)
                error_ = "read error: " + errno_text();
            else if (code == Z_BUF_ERROR)
                error_ = "compressed data ends early (truncated file)";
            else
                error_ = std::string("read error: ") + (message != nullptr ? message : "unknown");
        }
        eof_ = true;
        return false;
    }
    extent_.crc[current_] =
        crc32(extent_.crc[current_], reinterpret_cast<const Bytef*>(buf_.data() + end_),
              static_cast<uInt>(n));
    end_ += static_cast<std::size_t>(n);
    extent_.bytes[current_] += static_cast<std::uint64_t>(n);
    return true;
}

bool LineReader::next(Line& line) {
    line.read_error.clear();
    while (current_ < set_.inputs().size()) {
        if (!opened_)
            open_next();
        for (;;) {
            const char* start = buf_.data() + begin_;
            const void* nl = std::memchr(start, '\n', end_ - begin_);
            if (nl != nullptr) {
                const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                line.text = std::string_view(start, len);
                line.input = current_;
                line.number = ++line_number_;
                begin_ += len + 1;
                return true;
            }
            if (fill())
                continue;
            // End of this input: a last line without a line feed, then any
            // read error, then the next input.
            if (end_ > begin_) {
                line.text = std::string_view(buf_.data() + begin_, end_ - begin_);
                line.input = current_;
                line.number = ++line_number_;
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
    std::uint64_t bytes = done_bytes_;
    if (gz_ != nullptr) {
        const z_off_t at = gzoffset(gz_);
        if (at > 0)
            bytes += static_cast<std::uint64_t>(at);
    }
    return bytes;
}

}  // namespace nfcli
