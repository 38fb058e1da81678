#include "boundary/frame.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "netfeat.h"

namespace netfeat {

void report_failure(const char* name, const char* what) noexcept {
    try {
        std::string line(name);
        line += "() error: ";
        line += what;
        line += '\n';
        // One write per line, so concurrent failures never split a line.
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    } catch (...) {
        // No memory for the line: write it in pieces.
        std::cerr << name << "() error: " << what << '\n';
    }
    std::cerr.flush();
}

}  // namespace netfeat

extern "C" NETFEAT_API void free_allocated(void* buffer) {
    std::free(buffer);
}
