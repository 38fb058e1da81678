// The frame every export shares: parsing argument texts, the one exception
// guard, the error line, and handing the result out in a malloc'ed buffer.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace netfeat {

using Json = nlohmann::json;

// Raised for input nested deeper than NETFEAT_MAX_DEPTH arrays and objects.
class NestingTooDeep : public std::runtime_error {
  public:
    NestingTooDeep();
};

// Parses one argument text: exactly one JSON value, optionally preceded by a
// UTF-8 byte-order mark and surrounded by whitespace; comments are rejected.
// Throws the dependency's parse_error on malformed text, and on text nested
// deeper than NETFEAT_MAX_DEPTH.
Json parse_text(const char* text);

// Copies `text` and its NUL into a new malloc block of exactly size() + 1
// bytes and stores it in *out before testing it. Returns 0, or 2 when the
// allocation failed (*out is then null).
int hand_out(std::string_view text, char** out);

// Serialises `doc` compactly and hands it out.
int hand_out(const Json& doc, char** out);

// Writes "<name>() error: <what>" and a newline to stderr, then flushes.
void report_failure(const char* name, const char* what) noexcept;

// The one exception guard of an export. `body` does the export's work and
// returns its result document; it is serialised and handed out. Any
// exception becomes status 1 with *out untouched; when `name` is not null
// the failure is also reported on stderr.
template <class Body>
int run_export(const char* name, char** out, Body&& body) noexcept {
    try {
        return hand_out(std::forward<Body>(body)(), out);
    } catch (const std::exception& e) {
        if (name != nullptr)
            report_failure(name, e.what());
    } catch (...) {
        if (name != nullptr)
            report_failure(name, "unknown error");
    }
    return 1;
}

// The same guard for an export that can end with a status of its own before
// anything is handed out: `body` fills `result` and returns 0 to hand it
// out, or another status to return as it is with *out untouched.
template <class Body>
int run_export_with_status(const char* name, char** out, Body&& body) noexcept {
    try {
        Json result;
        const int status = std::forward<Body>(body)(result);
        return status == 0 ? hand_out(result, out) : status;
    } catch (const std::exception& e) {
        if (name != nullptr)
            report_failure(name, e.what());
    } catch (...) {
        if (name != nullptr)
            report_failure(name, "unknown error");
    }
    return 1;
}

}  // namespace netfeat
