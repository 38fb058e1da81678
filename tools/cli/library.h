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
#include <vector>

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

  private:
    Reporter& reporter_;
    int capture_fd_ = -1;          // scratch file that receives fd 2 during a call
    long long capture_start_ = 0;  // where the next call's text begins in it
    int saved_fd_ = -1;            // the real error stream
};

// The name of an export, for messages.
const char* export_name(Export fn);

// One event that makes a call fail on its own.
struct Failure {
    std::size_t index;
    std::string message;  // the library's error line, or empty for a silent export
};

// After a call over `count` items failed with status 1: finds every item
// that fails on its own, in one walk whose calls hand the library a small
// multiple of the items' text. `attempt` runs the call over a subset
// (indices in ascending order).
std::vector<Failure> isolate_failures(
    std::size_t count, const std::function<Result(const std::vector<std::size_t>&)>& attempt);

// The reason to show for a failure: the library's own line, or a note that
// the (silent) export rejected the event.
std::string failure_reason(Export fn, const std::string& message);

// Element texts of a compact JSON array as the library writes it.
void split_array(std::string_view array, std::vector<std::string_view>& elements);

// Members of a compact JSON object whose values are numbers (a feature
// row): names as written (escapes kept) and value texts. False when the
// text is not such an object.
struct Member {
    std::string_view name;
    std::string_view value;
};
bool split_row(std::string_view row, std::vector<Member>& members);

// The rows of an extractor's result (a compact JSON array of objects of
// numbers, all with the same members), read in one pass.
struct RowTable {
    std::vector<std::string> names;        // as written, in row order
    std::vector<std::string_view> text;    // each row
    std::vector<std::string_view> values;  // row after row, one per name

    std::size_t rows() const { return text.size(); }
    std::string_view value(std::size_t row, std::size_t column) const {
        return values[row * names.size() + column];
    }
    // Reads `array`. With `names` already set, every row must have exactly
    // those members; otherwise they are taken from the first row. Throws
    // Fatal when the text is not such an array.
    void read(std::string_view array);
};

// A name as the library writes it between the quotes of a member name.
std::string written_name(const std::string& name);

// Throws Fatal for a status the tool cannot work around (2: no memory).
[[noreturn]] void library_gave_up(Export fn, const Result& r);

}  // namespace nfcli
