// The lines stage: an input's decoded bytes in a padded buffer, handed out
// as runs of complete lines (or as the pieces of a line too long to hold),
// and what one line is (an event's text, blank, too long, a stray
// byte-order mark), as values; the reader numbers the lines and records
// what they say.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "reader/source.h"

namespace nfreader {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool all_space(const char* p, const char* e) {
    for (; p < e; ++p)
        if (!is_space(*p))
            return false;
    return true;
}

enum class LineKind { event, blank, too_long, stray_mark };

// The line [b, e) (without its newline): its event's text in `event`, the
// UTF-8 byte-order mark at its start and the whitespace around it left out.
// A second mark, or one after leading whitespace, is no JSON (nlohmann-json
// takes a mark only as a text's first bytes, and simdjson would skip it):
// stray_mark, with `event` at that mark.
LineKind line_event(const char* b, const char* e, std::size_t max_line, std::string_view& event);

// The reason of the record of a line whose mark `column` (from 1) is stray.
std::string stray_mark_reason(std::size_t column);

// The reason of the record of a line of `bytes` bytes over the limit.
std::string too_long_reason(std::size_t bytes, std::size_t max_line);

// The read buffer of the input being read: its decoded bytes, followed by
// simdjson's padding, so that the routes parse lines where they lie.
class LineBuffer {
  public:
    struct Span {
        enum class Kind {
            lines,     // complete lines [begin, end): the last ends in '\n' or the input
            too_long,  // `bytes` of a line found longer than the limit, left out
            skipped,   // `bytes` more of that line passed over
            end        // the input is read to its end
        };
        Kind kind = Kind::end;
        const char* begin = nullptr;
        const char* end = nullptr;
        std::size_t bytes = 0;
        // skipped: the long line ended there (at its newline, or the input's
        // end), and the input with it.
        bool line_ended = false;
        bool input_ended = false;
    };

    // A new input, read in steps of `want` bytes at least (the buffer only
    // grows: a line longer than it doubles it).
    void start(std::size_t want);
    // The next span of the input, read from `source` as needed; lines
    // longer than `max_line` bytes are not held.
    Span next(InputStream& source, std::size_t max_line);
    // The lines before `p` (inside the last span of lines) are done with.
    void consumed(const char* p) { pos_ = static_cast<std::size_t>(p - buf_.data()); }
    // Where the buffer's padding ends.
    const char* padded_end() const { return buf_.data() + buf_.size(); }

  private:
    bool read_more(InputStream& source);

    std::vector<char> buf_;  // `cap_` bytes of data, then the padding
    std::size_t cap_ = 0, pos_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;  // inside a line longer than the limit
};

}  // namespace nfreader
