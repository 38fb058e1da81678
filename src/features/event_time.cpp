// Reading of the monitor's times, by hand: the standard library of C++17
// reads no ISO 8601 offsets and has no calendar.
#include "features/event_time.h"

#include <cstddef>

namespace netfeat::features {

namespace {

// False when the text is too short or holds anything but 0-9. `value` may then be unset or hold a
// partial number, so callers use it only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil: the standard library of C++17 has no
// calendar, and timegm() reads a broken-down time that would still need
// these checks).
std::int64_t days_from_civil(int y, int m, int d) {
    // January and February count as the end of the previous year, so a leap day falls last. For
    // 2024-03-01: era 5, yoe 24, doy 0, doe 8766, and 730485 + 8766 - 719468 = 19783 days.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t{era} * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

bool parse_time(std::string_view text, bool offset_required, std::int64_t& seconds,
                std::int64_t& micros) {
    int y, mo, d, h, mi, s;
    // The size test must come before the direct reads of text[4] to text[16], which have no bounds
    // check of their own.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return false;
    // The month is tested before days_in_month() indexes its table by it. Second 60 passes and
    // counts as the first second of the next minute.
    if (y < 1970 || y > 2105 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 ||
        mi > 59 || s > 60)
        return false;
    std::size_t at = 19;
    micros = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t n = 0;
        while (at + 1 + n < text.size() && text[at + 1 + n] >= '0' && text[at + 1 + n] <= '9') {
            // Further digits are counted but dropped: ".1234567" gives 123456.
            if (n < 6)
                micros = micros * 10 + (text[at + 1 + n] - '0');
            ++n;
        }
        if (n == 0 || n > 9)
            return false;
        // Pads a short fraction to six digits: ".5" becomes 500000.
        for (std::size_t i = n; i < 6; ++i)
            micros *= 10;
        at += 1 + n;
    }
    int offset = 0;
    if (at == text.size() && !offset_required) {
        offset = 0;
    } else if (at + 1 == text.size() && text[at] == 'Z') {
        offset = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        // The length is compared first, so text[at + 3] exists when it is read.
        const bool colon = text.size() == at + 6 && text[at + 3] == ':';
        if (text.size() != at + (colon ? 6 : 5) || !digits(text, at + 1, 2, oh) ||
            !digits(text, at + (colon ? 4 : 3), 2, om) || oh > 23 || om > 59)
            return false;
        // "+0130" gives 5400, which is subtracted below to reach UTC.
        offset = (oh * 60 + om) * 60 * (text[at] == '-' ? -1 : 1);
    } else {
        return false;
    }
    seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    // The offset can move a valid date out of range: 1970-01-01T00:00:00+01:00 gives -3600 and is
    // refused.
    return seconds >= 0 && seconds < std::int64_t{0xFFFFFFFF} - 1;
}

}  // namespace

bool parse_event_time(std::string_view text, std::int64_t& seconds) {
    std::int64_t micros;
    return parse_time(text, true, seconds, micros);
}

bool parse_time_micros(std::string_view text, std::int64_t& micros) {
    std::int64_t seconds, fraction;
    if (!parse_time(text, false, seconds, fraction))
        return false;
    // Seconds below 2^32 keep this product far inside 64 bits.
    micros = seconds * 1000000 + fraction;
    return true;
}

}  // namespace netfeat::features
