/*
 * Writes the command's messages and its progress bar to the error stream. Messages go out at once
 * through emit(), or, while holding is on, at_line() stores them with an order key until release()
 * sorts and emits them. emit() first erases a bar on display, so that the two never share a line.
 * printable() turns foreign text into something a terminal can show without being steered by it.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common.h"

namespace nfcli {

namespace {

void write_all(int fd, const char* data, std::size_t size) {
    // write() may take only part of the data, so the rest is offered again until nothing is left.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A reader that went away (EPIPE) or a full disk: what the run
            // would report is lost, so it stops here, as a failed write to
            // its output stops it, and its output is not left.
            throw ErrorStreamLost{};
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", while 1048575, one byte short of a
// MiB, gives "1024.0 KiB".
std::string human_bytes(std::uint64_t bytes) {
    char text[32];
    const double b = static_cast<double>(bytes);
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (b < 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", b / 1024);
    else if (b < 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", b / (1024.0 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GiB", b / (1024.0 * 1024 * 1024));
    return text;
}

// True when a well-formed sequence of two to four bytes starts at `i`; plain ASCII gives false.
// `length` is set only on success, which printable() relies on.
bool utf8_sequence(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    else
        return false;
    if (i + n > s.size())
        return false;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte has tighter bounds after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return false;
    length = n;
    return true;
}

// Expects a sequence that utf8_sequence() accepted. The bytes E2 80 8B give 2, then 0x80, then
// 0x200B.
unsigned code_point(std::string_view s, std::size_t i, std::size_t n) {
    unsigned cp = static_cast<unsigned char>(s[i]) & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (std::size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return cp;
}

// Characters that change how a terminal shows what follows them: C1
// controls, and the invisible formatting and bidirectional overrides.
bool invisible(std::string_view s, std::size_t i, std::size_t n) {
    const unsigned cp = code_point(s, i, n);
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // `limit` counts output bytes and is tested between characters, so an escape or sequence
        // is never cut in half, but the result can run a little past the limit before the dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        // The backslash is escaped as well, so that a literal \x1B in the input cannot be mistaken
        // for an escape made here.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (c >= 0x80 && utf8_sequence(text, i, n) && !invisible(text, i, n)) {
            out.append(text.substr(i, n));
        } else if (c >= 0x80 && utf8_sequence(text, i, n)) {
            char esc[16];
            // Four digits are enough, as nothing invisible() matches lies above U+FEFF.
            std::snprintf(esc, sizeof esc, "\\u%04X", code_point(text, i, n));
            out += esc;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
            // Only the one offending byte is consumed: a C3 followed by "(" comes out as \xC3( and
            // the bracket is kept.
            n = 1;
        }
        i += n;
    }
    return out;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

Reporter::Reporter(std::string prefix, bool quiet)
    : prefix_(std::move(prefix)), quiet_(quiet), bar_enabled_(!quiet && ::isatty(2) == 1) {}

// The bar goes first, then whatever stdio still holds for stderr, because the write below bypasses
// stdio and would otherwise overtake it.
void Reporter::emit(const std::string& line) {
    clear_bar();
    std::fflush(stderr);
    write_all(2, line.data(), line.size());
}

void Reporter::say(std::string_view text) {
    std::string line = prefix_;
    line += ": ";
    line += text;
    line += '\n';
    emit(line);
}

void Reporter::at(std::string_view where, std::string_view text) {
    std::string line(where);
    line += ": ";
    line += text;
    line += '\n';
    emit(line);
}

void Reporter::at_line(std::uint64_t order, std::string_view where, std::string_view text) {
    if (!holding_) {
        at(where, text);
        return;
    }
    std::string line(where);
    line += ": ";
    line += text;
    line += '\n';
    held_.emplace_back(order, std::move(line));
    // After such an early release, sorting covers only the messages that arrive later.
    if (held_.size() >= 100000)
        release();  // a log of little but bad lines: memory stays bounded
}

void Reporter::release() {
    // The sort is stable, so several messages about one line keep the order in which they were
    // given.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& message : held_)
        emit(message.second);
    held_.clear();
}

void Reporter::raw(std::string_view text) {
    if (text.empty())
        return;
    std::string line(text);
    if (line.back() != '\n')
        line += '\n';
    emit(line);
}

void Reporter::progress_begin(std::string label, std::uint64_t total) {
    label_ = std::move(label);
    total_ = total;
    started_ = std::chrono::steady_clock::now();
    // Starting the interval here means that a run shorter than 100 ms never draws a bar.
    last_draw_ = started_;
}

void Reporter::progress(std::uint64_t bytes, std::uint64_t events) {
    if (!bar_enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(100))
        return;
    last_draw_ = now;
    draw_bar(bytes, events);
}

void Reporter::draw_bar(std::uint64_t bytes, std::uint64_t events) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(events) / seconds : 0.0;
    std::string line = "\r" + label_ + " ";
    if (total_ > 0) {
        // Capped because an input can grow while it is read: a share above 1 would make `width -
        // filled` negative, and the cast would turn that into a huge count. At 1 of 4 bytes the
        // bar has 7 marks, 23 dots and 25%.
        const double share =
            std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total_));
        const int width = 30;
        const int filled = static_cast<int>(share * width);
        line += '[';
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(width - filled), '.');
        char pct[16];
        std::snprintf(pct, sizeof pct, "] %3d%% ", static_cast<int>(share * 100));
        line += pct;
        line += human_bytes(bytes) + " of " + human_bytes(total_);
    } else {
        line += human_bytes(bytes);
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, ", %.0f events/s", rate);
    line += tail;
    // Erases to the end of the line, so that a shorter bar leaves nothing of a longer one behind.
    line += "\x1b[K";
    // Written directly, as emit() would clear the bar.
    write_all(2, line.data(), line.size());
    bar_shown_ = true;
}

void Reporter::clear_bar() {
    if (!bar_shown_)
        return;
    bar_shown_ = false;
    const char clear[] = "\r\x1b[K";
    // The size less one leaves out the string's terminating zero.
    write_all(2, clear, sizeof clear - 1);
}

void Reporter::progress_end() {
    clear_bar();
}

}  // namespace nfcli
