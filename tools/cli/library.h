// Calling libnetfeat as any host does: JSON texts in, a result buffer out,
// released with free_allocated(). Whatever the library writes to the error
// stream during a call is captured, so that the tool can print it whole and
// tell which input line it is about.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "netfeat.h"

namespace nfcli {

using Export = int (*)(const char*, const char*, char**);

struct FreeAllocated {
    void operator()(char* p) const { free_allocated(p); }
};

struct Result {
    int status = -1;
    std::unique_ptr<char, FreeAllocated> out;
    std::string err;  // what the library wrote to the error stream
    std::string_view text() const { return out ? std::string_view(out.get()) : std::string_view(); }
};

class Reporter;

class Library {
  public:
    // Text the library writes during a call that succeeds goes to
    // `reporter` as it is (a failed call's text belongs to its result).
    explicit Library(Reporter& reporter);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Result call(Export fn, const char* first, const char* second);

    // Runs `body` with the error stream sent to the scratch file, and
    // returns what was written to it meanwhile.
    std::string quietly(const std::function<void()>& body);

  private:
    Reporter& reporter_;
    int capture_fd_ = -1;          // scratch file that receives fd 2 during a call
    long long capture_start_ = 0;  // where the next call's text begins in it
    int saved_fd_ = -1;            // the real error stream
};

// The name of an export, for messages.
const char* export_name(Export fn);

// The reason to show for a failure: the library's own line, or a note that
// the (silent) export rejected the event.
std::string failure_reason(Export fn, const std::string& message);

// A name as the library writes it between the quotes of a member name.
std::string written_name(const std::string& name);

// Throws Fatal for a status the tool cannot work around (2: no memory).
[[noreturn]] void library_gave_up(Export fn, const Result& r);

}  // namespace nfcli
