// Temporary files: the spool of standard input, and the output written
// under a temporary name and renamed into place only when complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nfcli {

// An unlinked scratch file in $TMPDIR (or /tmp).
class TempFile {
  public:
    static TempFile anonymous();
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;

    void write(const char* data, std::size_t size);
    int release_fd();

  private:
    explicit TempFile(int fd) : fd_(fd) {}
    int fd_;
};

// The output of a command: standard output for "-". A regular file (or a
// name that does not exist yet) is written as a temporary file
// ".OUT.netfeat-PID-XXXXXX" beside it that becomes OUT by commit() (synced,
// with the mode of the file it replaces). Without commit() (an error,
// --strict, an interrupt) the temporary file is removed and an existing OUT
// is left as it was. A symlink is followed to its target; anything else (a
// device, a FIFO, /dev/stdout) is written in place, as it cannot be
// replaced. Temporary files of runs that died (kill -9) are removed.
class Output {
  public:
    explicit Output(const std::string& path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(std::string_view text) {
        if (text.size() > buffer_.capacity() - buffer_.size())
            flush_buffer();
        if (text.size() >= buffer_.capacity())
            write_fd(text.data(), text.size());
        else
            buffer_.append(text);
    }
    void put(char c) {
        if (buffer_.size() == buffer_.capacity())
            flush_buffer();
        buffer_.push_back(c);
    }
    void commit();
    const std::string& name() const { return name_; }

  private:
    void flush_buffer();
    void write_fd(const char* data, std::size_t size);
    void discard();

    std::string path_;  // empty for standard output and in-place outputs
    std::string temp_;
    mode_t mode_ = 0;
    bool keep_owner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
    bool in_place_ = false;
    std::string buffer_;
};

// Attaches /dev/null to every standard descriptor (0, 1, 2) that is closed
// at start, so that no file the command opens takes its number and gets
// what was meant for it. Output to a standard output that was closed is
// then refused by Output, not thrown away.
void guard_standard_descriptors();

// Removes pending temporary outputs when the process is interrupted
// (SIGINT, SIGTERM, SIGHUP), then dies of the same signal.
void install_interrupt_cleanup();

}  // namespace nfcli
