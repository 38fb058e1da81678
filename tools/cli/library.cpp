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

Result Library::call(Export fn, const char* first, const char* second) {
    Result r;
    char* out = nullptr;
    const bool capture = capture_fd_ >= 0;
    if (capture) {
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(capture_fd_, 2);
    }
    CallClock& clock = library_clock();
    const double cpu_before = thread_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    r.status = fn(first, second, &out);
    clock.wall +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    clock.cpu += thread_cpu_seconds() - cpu_before;
    ++clock.calls;
    clock.bytes += std::strlen(first);
    if (capture) {
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(saved_fd_, 2);
        // The scratch file is emptied only now and then: truncating it
        // after every call would cost a call that fails more than the
        // library's own work.
        const off_t size = ::lseek(capture_fd_, 0, SEEK_CUR);
        if (size > capture_start_) {
            r.err.resize(static_cast<std::size_t>(size - capture_start_));
            std::size_t got = 0;
            while (got < r.err.size()) {
                const ssize_t n = ::pread(capture_fd_, r.err.data() + got, r.err.size() - got,
                                          capture_start_ + static_cast<off_t>(got));
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            r.err.resize(got);
            capture_start_ = size;
            if (size > (off_t{1} << 20) && ::ftruncate(capture_fd_, 0) == 0) {
                ::lseek(capture_fd_, 0, SEEK_SET);
                capture_start_ = 0;
            }
        }
    }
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

std::vector<Failure> isolate_failures(
    std::size_t count, const std::function<Result(const std::vector<std::size_t>&)>& attempt) {
    // One walk from the first item to the last, over runs of items whose
    // length doubles after a run that succeeds and halves after one that
    // fails; a failing run of one item is a failure. Each item is handed
    // to the library a few times at most, however many fail and wherever
    // they are, so the work stays in proportion to the batch (halving the
    // whole batch would hand it over once per level, for every failure).
    std::vector<Failure> failures;
    std::vector<std::size_t> part;
    std::size_t at = 0, run = 1;
    while (at < count) {
        const std::size_t len = std::min(run, count - at);
        part.resize(len);
        for (std::size_t k = 0; k < len; ++k)
            part[k] = at + k;
        const Result r = attempt(part);
        if (r.status == 0) {
            at += len;
            run = len * 2;
        } else if (r.status != 1) {
            library_gave_up(nullptr, r);
        } else if (len == 1) {
            failures.push_back({at, r.err});
            ++at;
            run = 1;
        } else {
            run = len / 2;
        }
    }
    return failures;
}

void split_array(std::string_view a, std::vector<std::string_view>& elements) {
    elements.clear();
    if (a.size() < 2 || a.front() != '[' || a.back() != ']')
        throw Fatal("unexpected result from libnetfeat: not a JSON array");
    const char* const base = a.data();
    const char* const end = base + a.size() - 1;
    const char* start = base + 1;
    const char* p = start;
    int depth = 0;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            // Strings make up most of the text: jump from quote to quote.
            for (;;) {
                const void* q = std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1));
                if (q == nullptr) {
                    p = end;
                    break;
                }
                p = static_cast<const char*>(q);
                std::size_t backslashes = 0;
                while (p[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
                    ++backslashes;
                if (backslashes % 2 == 0)
                    break;  // the closing quote
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            elements.emplace_back(start, static_cast<std::size_t>(p - start));
            start = p + 1;
        }
        ++p;
    }
    if (end > start)
        elements.emplace_back(start, static_cast<std::size_t>(end - start));
}

bool split_row(std::string_view row, std::vector<Member>& members) {
    members.clear();
    if (row.size() < 2 || row.front() != '{' || row.back() != '}')
        return false;
    std::size_t i = 1;
    const std::size_t end = row.size() - 1;
    while (i < end) {
        if (row[i] != '"')
            return false;
        const std::size_t name_start = ++i;
        while (i < end && row[i] != '"') {
            if (row[i] == '\\')
                ++i;
            ++i;
        }
        if (i + 1 >= end || row[i + 1] != ':')
            return false;
        const std::string_view name = row.substr(name_start, i - name_start);
        i += 2;
        const std::size_t value_start = i;
        while (i < end && row[i] != ',')
            ++i;
        const std::string_view value = row.substr(value_start, i - value_start);
        if (value.empty() || value.front() == '"' || value.front() == '{' || value.front() == '[')
            return false;
        members.push_back({name, value});
        if (i < end)
            ++i;  // the comma
    }
    return true;
}

namespace {

// memcmp for the short names of a row, without a call per name.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y)
            return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b)
            return false;
    return true;
}

[[noreturn]] void not_rows(std::string_view array) {
    throw Fatal("unexpected result from libnetfeat: " + printable(array, 200));
}

}  // namespace

void RowTable::read(std::string_view a) {
    text.clear();
    values.clear();
    if (a.size() < 2 || a.front() != '[' || a.back() != ']')
        not_rows(a);
    const char* p = a.data() + 1;
    const char* const end = a.data() + a.size() - 1;
    if (p == end)
        return;
    if (names.empty()) {
        // The names of the first row (every row of a result has the same).
        const char* close = p;
        while (close < end && *close != '}') {
            if (*close == '"')
                for (++close; close < end && *close != '"'; ++close)
                    if (*close == '\\')
                        ++close;
            ++close;
        }
        std::vector<Member> members;
        if (close >= end ||
            !split_row(std::string_view(p, static_cast<std::size_t>(close - p + 1)), members))
            not_rows(a);
        for (const Member& m : members)
            names.emplace_back(m.name);
    }
    for (;;) {
        const char* const row = p;
        if (*p != '{')
            not_rows(a);
        ++p;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // '"' name '":' value, then ',' or '}'
            const std::string& name = names[i];
            if (static_cast<std::size_t>(end - p) < name.size() + 3 || p[0] != '"' ||
                !same_bytes(p + 1, name.data(), name.size()) || p[name.size() + 1] != '"' ||
                p[name.size() + 2] != ':')
                not_rows(a);
            p += name.size() + 3;
            const char* const v = p;
            while (p < end && *p != ',' && *p != '}')
                ++p;
            if (p == end || p == v || *v == '"' || *v == '{' || *v == '[')
                not_rows(a);
            values.emplace_back(v, static_cast<std::size_t>(p - v));
            if (*p != (i + 1 < names.size() ? ',' : '}'))
                not_rows(a);
            ++p;
        }
        if (names.empty()) {
            if (p == end || *p != '}')
                not_rows(a);
            ++p;
        }
        text.emplace_back(row, static_cast<std::size_t>(p - row));
        if (p == end)
            return;
        if (*p != ',')
            not_rows(a);
        ++p;
    }
}

std::string written_name(const std::string& name) {
    const std::string quoted = nlohmann::json(name).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace nfcli
