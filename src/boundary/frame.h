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
// Throws the dependency's parse_error on malformed text, and NestingTooDeep
// as soon as the text opens more than NETFEAT_MAX_DEPTH arrays and objects,
// before anything deeper is built.
Json parse_text(const char* text);

// Takes `doc` apart from the leaves up and leaves it null, without
// allocating and without throwing. nlohmann-json allocates a work list when
// it destroys a non-empty array or object, and inside a destructor a failed
// allocation ends the process; a document taken apart first is destroyed
// without allocating. Recurses once per level: only for documents no deeper
// than NETFEAT_MAX_DEPTH (plus the few levels the exports add).
void dismantle(Json& doc) noexcept;

// Owns a document and dismantles it when it goes out of scope, on every
// path, so that running out of memory part-way through a call unwinds
// cleanly. Hold every array or object a call builds or parses in one, and
// never let a null Json become an array or object by push_back or [] (a
// failed allocation there leaves a value nlohmann-json 3.11.2 cannot
// destroy): start from Json::array() or Json::object() instead.
class Document {
  public:
    Document() noexcept = default;
    Document(Json doc) noexcept : doc_(std::move(doc)) {}  // NOLINT: takes parse_text() results
    ~Document() { dismantle(doc_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Json& operator*() noexcept { return doc_; }
    const Json& operator*() const noexcept { return doc_; }
    Json* operator->() noexcept { return &doc_; }
    const Json* operator->() const noexcept { return &doc_; }

    // Hands the document on (the caller then owns it) and leaves null here.
    Json take() noexcept { return std::move(doc_); }

  private:
    Json doc_;
};

// Copies `text` and its NUL into a new malloc block of exactly size() + 1
// bytes and stores it in *out before testing it. Returns 0, or 2 when the
// allocation failed (*out is then null).
int hand_out(std::string_view text, char** out);

// Serialises `doc` compactly and hands it out.
int hand_out(const Json& doc, char** out);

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
