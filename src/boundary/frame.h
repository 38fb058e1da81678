// The frame every export shares: the one exception guard and the error line.
// Parsing the argument texts and handing results out belong to the core
// (events/document.h).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "events/document.h"

namespace netfeat {

// Writes "<name>() error: <what>" and a newline to stderr, then flushes.
void report_failure(const char* name, const char* what) noexcept;

// The one exception guard of an export: runs `body`, which returns the
// call's status. Any exception becomes status 1 (*out is then untouched);
// when `name` is not null the failure is also reported on stderr.
template <class Body>
int run_guarded(const char* name, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        if (name != nullptr)
            report_failure(name, e.what());
    } catch (...) {
        if (name != nullptr)
            report_failure(name, "unknown error");
    }
    return 1;
}

// The guard for an export whose `body` returns its result document, which
// is serialised and handed out.
template <class Body>
int run_export(const char* name, char** out, Body&& body) noexcept {
    return run_guarded(name, [&] {
        const Document result = std::forward<Body>(body)();
        return hand_out(*result, out);
    });
}

// The guard for an export that can end with a status of its own before
// anything is handed out: `body` fills `result` and returns 0 to hand it
// out, or another status to return as it is with *out untouched.
template <class Body>
int run_export_with_status(const char* name, char** out, Body&& body) noexcept {
    return run_guarded(name, [&] {
        Document result;
        const int status = std::forward<Body>(body)(*result);
        return status == 0 ? hand_out(*result, out) : status;
    });
}

}  // namespace netfeat
