#include "library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common.h"
#include "report.h"
#include "tempfile.h"
#include "timing.h"

namespace nfcli {

Library::Library(Reporter& reporter) : reporter_(reporter) {
    saved_fd_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_fd_ < 0)
        return;  // no error stream: nothing to capture
    try {
        capture_fd_ = TempFile::anonymous().release_fd();
    } catch (const Fatal&) {
        ::close(saved_fd_);
        saved_fd_ = -1;
    }
}

Library::~Library() {
    if (capture_fd_ >= 0)
        ::close(capture_fd_);
    if (saved_fd_ >= 0)
        ::close(saved_fd_);
}

std::string Library::quietly(const std::function<void()>& body) {
    std::string err;
    const bool capture = capture_fd_ >= 0;
    if (capture) {
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(capture_fd_, 2);
    }
    struct Restore {
        bool on;
        int fd;
        ~Restore() {
            if (on) {
                std::cerr.flush();
                std::fflush(stderr);
                ::dup2(fd, 2);
            }
        }
    } restore{capture, saved_fd_};
    body();
    if (!capture)
        return err;
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved_fd_, 2);
    restore.on = false;
    // The scratch file is emptied only now and then: truncating it after
    // every call would cost a call that fails more than the library's own
    // work.
    const off_t size = ::lseek(capture_fd_, 0, SEEK_CUR);
    if (size > capture_start_) {
        err.resize(static_cast<std::size_t>(size - capture_start_));
        std::size_t got = 0;
        while (got < err.size()) {
            const ssize_t n = ::pread(capture_fd_, err.data() + got, err.size() - got,
                                      capture_start_ + static_cast<off_t>(got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        err.resize(got);
        capture_start_ = size;
        if (size > (off_t{1} << 20) && ::ftruncate(capture_fd_, 0) == 0) {
            ::lseek(capture_fd_, 0, SEEK_SET);
            capture_start_ = 0;
        }
    }
    return err;
}

Result Library::call(Export fn, const char* first, const char* second) {
    Result r;
    char* out = nullptr;
    CallClock& clock = library_clock();
    r.err = quietly([&] {
        const double cpu_before = thread_cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        r.status = fn(first, second, &out);
        clock.wall +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        clock.cpu += thread_cpu_seconds() - cpu_before;
    });
    ++clock.calls;
    clock.bytes += std::strlen(first);
    if (r.status == 0)
        r.out.reset(out);
    if (r.status == 0 && !r.err.empty()) {
        reporter_.raw(r.err);
        r.err.clear();
    }
    return r;
}

const char* export_name(Export fn) {
    if (fn == extract_flow_features_json)
        return "extract_flow_features_json";
    if (fn == extract_http_features_json)
        return "extract_http_features_json";
    if (fn == extract_dns_features_json)
        return "extract_dns_features_json";
    if (fn == extract_tls_features_json)
        return "extract_tls_features_json";
    if (fn == tag_anomalies_json)
        return "tag_anomalies_json";
    if (fn == extract_meta_features_json)
        return "extract_meta_features_json";
    return "libnetfeat";
}

std::string failure_reason(Export fn, const std::string& message) {
    std::string line = message;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty())
        return line;
    // The silent exports give no reason; for a line that is valid JSON the
    // summary's failure is a member of a type it cannot read.
    if (fn == extract_meta_features_json)
        return "extract_meta_features_json() rejected it (status 1, no reason given): a member "
               "of a type the summary cannot read, such as a flow \"src_ip\" that is not a text";
    return std::string(export_name(fn)) + "() rejected it (status 1, no reason given)";
}

[[noreturn]] void library_gave_up(Export fn, const Result& r) {
    std::string what =
        std::string(export_name(fn)) + "() returned status " + std::to_string(r.status);
    if (r.status == 2)
        what += " (out of memory)";
    if (!r.err.empty())
        what += ": " + failure_reason(fn, r.err);
    throw Fatal(what);
}

std::string written_name(const std::string& name) {
    const std::string quoted = nlohmann::json(name).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace nfcli
