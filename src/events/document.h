// The core's documents: parsing a text with the contract's limits into an
// nlohmann-json value, taking it apart without allocating, and the malloc
// blocks a call hands out. Memory only: nothing here reads or writes a
// stream.
#pragma once

#include <cstddef>
#include <cstdlib>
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

// The result of a call: its text, written into a result buffer (a malloc
// block of exactly length + 1 bytes) that the call hands out.
class FastOutput {
  public:
    FastOutput() = default;
    FastOutput(const FastOutput&) = delete;
    FastOutput& operator=(const FastOutput&) = delete;
    ~FastOutput() { std::free(block_); }

    // Allocates the result buffer for a text of `length` bytes; null when
    // malloc fails, which the call then reports as status 2.
    char* allocate_block(std::size_t length) {
        std::free(block_);
        block_ = static_cast<char*>(std::malloc(length + 1));
        return block_;
    }
    // Hands the block over (null when its allocation failed).
    char* take_block() {
        char* b = block_;
        block_ = nullptr;
        return b;
    }
    // Stores the block in *out: status 0, or 2 when it could not be allocated.
    int hand_out(char** out) {
        *out = take_block();
        return *out != nullptr ? 0 : 2;
    }

  private:
    char* block_ = nullptr;
};

}  // namespace netfeat
