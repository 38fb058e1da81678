/*
 * Gives the commands scratch space and an output that appears complete or not at all. Output
 * collects text in a buffer and writes it to a temporary file beside the target, which commit()
 * renames into place and discard() removes. The names of pending files are also kept in a fixed
 * global table, so the signal handler can remove them when no destructor runs.
 * guard_standard_descriptors() must run before anything else is opened, and Output relies on what
 * it recorded about the standard output.
 */
#include "tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace nfcli {

namespace {

// Reads the current errno, so it has to be called before another system call can change it.
std::string errno_text() {
    return std::strerror(errno);
}

// Pending temporary outputs, reachable from the signal handler.
constexpr std::size_t kMaxPending = 4;
constexpr std::size_t kMaxPath = 4096;
// Fixed arrays instead of strings, because a signal handler must not allocate memory or meet a
// string halfway through a change.
std::array<char[kMaxPath], kMaxPending> g_pending{};
volatile std::sig_atomic_t g_pending_used[kMaxPending] = {};

// Returns -1 when the slots are full or the path with its terminator exceeds kMaxPath (4095
// characters still fit). Such a file is merely not removed on an interrupt.
int remember_pending(const std::string& path) {
    if (path.size() >= kMaxPath)
        return -1;
    for (std::size_t i = 0; i < kMaxPending; ++i) {
        if (g_pending_used[i] == 0) {
            std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
            // Set last, so the handler does not take up a path that is still being copied.
            g_pending_used[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void forget_pending(const std::string& path) {
    for (std::size_t i = 0; i < kMaxPending; ++i)
        if (g_pending_used[i] != 0 && path == g_pending[i])
            g_pending_used[i] = 0;
}

// Uses only unlink(), signal() and raise(), which may be called from a signal handler.
extern "C" void on_interrupt(int sig) {
    for (std::size_t i = 0; i < kMaxPending; ++i)
        if (g_pending_used[i] != 0)
            ::unlink(g_pending[i]);
    // With the default action back in place the raised signal ends the process, so the parent sees
    // a death by signal and not an ordinary exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool g_stdout_closed = false;

mode_t default_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 027 gives 0666
    // & ~027 = 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means that the descriptor is closed.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is `fd` itself, as 0..fd-1 are open.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            // No /dev/null: nothing else is safe to open; give up at once.
            _exit(1);
        }
        // Writes to /dev/null would succeed silently; the flag lets Output refuse instead.
        if (fd == 1)
            g_stdout_closed = true;
    }
}

void install_interrupt_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

TempFile TempFile::anonymous() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    pattern += "/netfeat-spool-XXXXXX";
    // mkostemp() fills in the XXXXXX within `pattern`, which the unlink below then uses. Once the
    // name is gone, the system frees the space when the last descriptor closes, even after a
    // crash.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw Fatal("cannot create a temporary file in " + pattern.substr(0, pattern.rfind('/')) +
                    ": " + errno_text());
    ::unlink(pattern.c_str());
    return TempFile(fd);
}

TempFile::~TempFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_) {
    // Keeps the moved-from object from closing the descriptor a second time.
    other.fd_ = -1;
}

void TempFile::write(const char* data, std::size_t size) {
    // write() may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
    // remaining 6. An interrupted call is simply repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Fatal("cannot write a temporary file: " + errno_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Hands the descriptor to the caller, who must close it; the destructor then does nothing.
int TempFile::release_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Removes the temporary files that runs writing to the same output left
// when they were killed outright: those whose process is gone.
void remove_stale(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        // What follows the prefix must look like "1234-AbCdEf": a positive process id, then '-'
        // and six characters, 7 in all. Other names are left alone.
        if (pid <= 0 || end == nullptr || *end != '-' || std::strlen(end) != 7)
            continue;
        // Signal 0 only asks whether the process exists. A failure other than ESRCH, such as EPERM
        // for another user's process, means it may be alive, so its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink((dir + name).c_str());
    }
    ::closedir(d);
}

}  // namespace

// Settles on one of three ways to write: the standard output, in place, or through a temporary
// file. Only the last sets `path_`, which is how commit() and discard() tell them apart.
Output::Output(const std::string& path) {
    // write() and put() flush by the capacity, so this sets the buffer to at least 1 MiB.
    buffer_.reserve(1 << 20);
    if (path == "-") {
        name_ = "the standard output";
        if (g_stdout_closed)
            throw Fatal("cannot write the standard output: it is closed");
        fd_ = 1;
        return;
    }
    if (path.empty())
        throw Fatal("the output name is empty (use '-' for the standard output)");
    name_ = path;
    std::string target = path;
    struct stat st {};
    // lstat() sees the link itself, so a dangling link is noticed and refused. The stat() below
    // then puts the target's type, mode and owner into `st` for the checks that follow.
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0)
            throw Fatal("cannot write " + path + ": it is a symbolic link to a missing file");
        char* real = ::realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            // The rename must replace the file behind the link, not the link.
            target = real;
            std::free(real);
        }
    }
    if (exists && S_ISDIR(st.st_mode))
        throw Fatal("cannot write " + path + ": it is a directory");
    // Devices, FIFOs, sockets and what /dev and /proc hand out (the
    // standard descriptors) cannot be replaced: they are written in place.
    auto names_a_descriptor = [](const std::string& p) {
        return p.compare(0, 6, "/proc/") == 0 || p.compare(0, 8, "/dev/fd/") == 0 ||
               p == "/dev/stdout" || p == "/dev/stderr";
    };
    const bool special = names_a_descriptor(path) || names_a_descriptor(target);
    if ((exists && !S_ISREG(st.st_mode)) || special) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT), 0666);
        if (fd_ < 0)
            throw Fatal("cannot write " + path + ": " + errno_text());
        // The open does not truncate, so a regular file is cut here; otherwise old text could
        // remain after a shorter new one.
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
            // a file reached through /dev/stdout that cannot be cut: written over
        }
        in_place_ = true;
        return;
    }
    if (exists) {
        // Keeps the permission bits and drops the file type.
        mode_ = st.st_mode & 07777;
        keep_owner_ = true;
        owner_ = st.st_uid;
        group_ = st.st_gid;
    } else {
        mode_ = default_mode();
    }
    path_ = target;
    const std::size_t slash = target.rfind('/');
    // The directory keeps its slash, so names can be appended directly: "out/x.json" splits into
    // "out/" and "x.json", while a bare name has an empty directory.
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // ".", ".netfeat-", the process id, "-XXXXXX": leave room for them
    // within the longest file name.
    constexpr std::size_t kRoom = 1 + 9 + 10 + 7;
    // With a NAME_MAX of 255 the base is cut to 255 - 27 = 228 bytes.
    if (base.size() > NAME_MAX - kRoom)
        base.resize(NAME_MAX - kRoom);
    const std::string prefix = "." + base + ".netfeat-";
    remove_stale(dir, prefix);
    temp_ = dir + prefix + std::to_string(::getpid()) + "-XXXXXX";
    // Being in the target's directory keeps the file on the same file system, which rename()
    // needs.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw Fatal("cannot write " + path + ": " + errno_text());
    remember_pending(temp_);
}

Output::~Output() {
    if (!committed_)
        discard();
}

void Output::discard() {
    // Nothing to unlink here. The standard output is not closed, as it was not opened by this
    // class.
    if (path_.empty()) {
        if (in_place_ && fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(temp_.c_str());
    forget_pending(temp_);
}

void Output::write_fd(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Fatal("cannot write " + name_ + ": " + errno_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void Output::flush_buffer() {
    if (!buffer_.empty())
        write_fd(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void Output::commit() {
    // Flushed while `committed_` is still false, so that a failed write leaves the destructor to
    // discard the file.
    flush_buffer();
    committed_ = true;
    if (in_place_) {
        const int fd = fd_;
        // Cleared before the close, so a failure is not followed by a second close of the same
        // number.
        fd_ = -1;
        if (::close(fd) != 0)
            throw Fatal("cannot write " + name_ + ": " + errno_text());
        return;
    }
    if (path_.empty())
        return;
    // The owner is set before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (keep_owner_ && ::fchown(fd_, owner_, group_) != 0) {
        // not ours to give away: the file becomes the caller's
    }
    // The data is synced before the rename, so a crash should not leave the final name on an
    // incomplete file.
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
        // Saved first, as the calls in discard() may change errno.
        const std::string why = errno_text();
        fd_ = -1;
        committed_ = false;
        discard();
        throw Fatal("cannot write " + name_ + ": " + why);
    }
    fd_ = -1;
    // rename() replaces the target in one step: others see the old file or the complete new one.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const std::string why = errno_text();
        committed_ = false;
        discard();
        throw Fatal("cannot write " + name_ + ": " + why);
    }
    forget_pending(temp_);
}

}  // namespace nfcli
