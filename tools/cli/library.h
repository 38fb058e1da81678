// Calling libnetfeat as any host does: JSON texts in, a result buffer out,
// released with free_allocated(). The tool calls only tagging and the
// summary, which write nothing on the error stream; the extractors' rows and
// reasons come from the reader.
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
    std::string_view text() const { return out ? std::string_view(out.get()) : std::string_view(); }
};

class Library {
  public:
    Result call(Export fn, const char* first, const char* second);
};

// The name of an export, for messages.
const char* export_name(Export fn);

// The reason to show for a failure: a note that the export (which gives no
// reason) rejected the event.
std::string failure_reason(Export fn);

// A name as the library writes it between the quotes of a member name.
std::string written_name(const std::string& name);

// Throws Fatal for a status the tool cannot work around (2: no memory).
[[noreturn]] void library_gave_up(Export fn, const Result& r);

}  // namespace nfcli
