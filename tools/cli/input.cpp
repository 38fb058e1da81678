/*
 * Opens the inputs up front and records for each whether it can be read again and how large it is.
 * The constructor fills the list, with standard input standing in when no path is given. A command
 * that needs several passes calls make_rewindable() before reading anything, which swaps pipes and
 * the like for temporary copies and makes their sizes known. The descriptors belong to the set and
 * stay open until it is destroyed, apart from standard input, which it never closes.
 */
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
        // Applies only when nothing was named: an explicit "-" is accepted on a terminal too.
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
                // A redirected file counts as rewindable only if its offset is still 0. If
                // something before has read part of it, starting over would bring that part back,
                // so it is treated like a pipe.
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
            // Saved before close(), which may overwrite errno.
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

// Copies from the current position, so bytes already read from a pipe are not recovered. A second
// call changes nothing, as all inputs are marked by then.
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
        // The set takes over the spool's descriptor, and the destructor closes it like that of an
        // opened file.
        in.fd = spool.release_fd();
        in.rewindable = true;
        in.size = total;
        in.size_known = true;
    }
}

// One unknown size makes the sum meaningless, so it gives 0 at once; inputs that are all empty
// give 0 as well.
std::uint64_t InputSet::total_size() const {
    std::uint64_t total = 0;
    for (const Input& in : inputs_) {
        if (!in.size_known)
            return 0;
        total += in.size;
    }
    return total;
}

}  // namespace nfcli
