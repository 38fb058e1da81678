/*
 * Cuts an input into lines held in one growing buffer, and trims single lines to the event they
 * carry. After start(), each next() returns one span: whole lines, a line found too long, a
 * skipped piece of that line, or the end. Spans of lines point into the buffer and hold until the
 * next read moves it. next() leaves pos_ at their start, so it must be moved past them before the
 * next call.
 */
#include "reader/lines.h"

#include <simdjson.h>

#include <cstring>

namespace nfreader {
namespace {

bool starts_with_mark(const char* s, const char* e) {
    return e - s >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0;
}

}  // namespace

LineKind line_event(const char* b, const char* e, std::size_t max_line, std::string_view& event) {
    if (static_cast<std::size_t>(e - b) > max_line)
        return LineKind::too_long;
    const char* s = b;
    if (starts_with_mark(s, e))
        s += 3;
    while (s < e && is_space(*s))
        ++s;
    const char* t = e;
    while (t > s && is_space(t[-1]))
        --t;
    if (s == t)
        return LineKind::blank;
    event = std::string_view(s, static_cast<std::size_t>(t - s));
    // A second mark after the trimmed one ends up first in the event: mark, space, mark, {} is a
    // stray mark.
    return starts_with_mark(s, t) ? LineKind::stray_mark : LineKind::event;
}

std::string stray_mark_reason(std::size_t column) {
    return "byte-order mark after the start of the line (column " + std::to_string(column) + ")";
}

std::string too_long_reason(std::size_t bytes, std::size_t max_line) {
    return "line of " + std::to_string(bytes) + " bytes, longer than the limit of " +
           std::to_string(max_line);
}

void LineBuffer::start(std::size_t want) {
    if (cap_ < want) {
        cap_ = want;
        buf_.resize(cap_ + simdjson::SIMDJSON_PADDING);
    }
    pos_ = end_ = 0;
    eof_ = false;
    skipping_ = false;
}

// Makes room and reads more of the input; false at its end.
bool LineBuffer::read_more(InputStream& source) {
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // The capacity must not be 0 here: doubled it stays 0, and the empty read would pass for the
    // end.
    if (end_ == cap_) {
        cap_ *= 2;
        buf_.resize(cap_ + simdjson::SIMDJSON_PADDING);
    }
    const std::size_t got = source.read(buf_.data() + end_, cap_ - end_);
    end_ += got;
    // simdjson may read this far past the text, so stale bytes there are zeroed.
    std::memset(buf_.data() + end_, 0, simdjson::SIMDJSON_PADDING);
    return got > 0;
}

LineBuffer::Span LineBuffer::next(InputStream& source, std::size_t max_line) {
    Span span;
    for (;;) {
        if (skipping_) {
            const char* nl =
                static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
            span.kind = Span::Kind::skipped;
            span.bytes = (nl ? static_cast<std::size_t>(nl - buf_.data()) : end_) - pos_;
            if (nl != nullptr) {
                pos_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
                skipping_ = false;
                span.line_ended = true;
                return span;
            }
            // What is buffered all belongs to the skipped line; emptying the buffer lets
            // read_more() refill it without growing.
            pos_ = end_ = 0;
            if (!read_more(source)) {
                skipping_ = false;
                span.line_ended = span.input_ended = true;
            }
            return span;
        }
        // The complete lines in the buffer.
        const char* b = buf_.data() + pos_;
        const char* data_end = buf_.data() + end_;
        const void* last_nl = end_ > pos_ ? memrchr(b, '\n', end_ - pos_) : nullptr;
        // At the end of the input a last line without a newline counts as complete.
        const char* q =
            last_nl != nullptr ? static_cast<const char*>(last_nl) + 1 : (eof_ ? data_end : b);
        if (q != b) {
            span.kind = Span::Kind::lines;
            span.begin = b;
            span.end = q;
            return span;
        }
        if (eof_) {
            span.kind = Span::Kind::end;
            return span;
        }
        // Only a line whose newline is not yet buffered gets here; a long one already complete
        // goes out above, for line_event() to measure.
        if (end_ - pos_ > max_line) {
            span.kind = Span::Kind::too_long;
            span.bytes = end_ - pos_;
            pos_ = end_ = 0;
            skipping_ = true;
            return span;
        }
        if (!read_more(source))
            eof_ = true;
    }
}

}  // namespace nfreader
