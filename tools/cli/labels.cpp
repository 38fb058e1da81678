/*
 * Reads labels one at a time from a file holding either one label per line or a JSON array.
 * open_label_file() first yields a descriptor that can be read repeatedly, and each LabelReader
 * then starts over from its beginning. The first call of next() detects the form, and later calls
 * go to the line or the array reader. Both pass the token through check(), which in strict mode
 * also rewrites it as a plain integer. Faults are thrown as Fatal with the file name and line.
 */
#include "labels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common.h"
#include "tempfile.h"

namespace nfcli {

namespace {

// Takes an int so that EOF can be passed; it is no space, which ends the skipping loops at the end
// of the file.
bool space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A quick test for tokens that need no JSON parser. Up to 18 digits fit 64 bits; longer ones, a
// lone "-", an empty token and leading zeros as in "007" give false and are left to the parser.
bool plain_integer(const std::string& t) {
    std::size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size() || t.size() - i > 18)
        return false;
    if (t[i] == '0' && t.size() - i > 1)
        return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

}  // namespace

// The caller owns the returned descriptor. Standard input is copied even when it is redirected
// from a regular file.
int open_label_file(const std::string& path) {
    const std::string name = path == "-" ? "<stdin>" : path;
    int source = 0;
    if (path != "-") {
        source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0)
            throw Fatal("cannot open label file " + path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(source, &st) == 0 && S_ISREG(st.st_mode))
            return source;
        if (::fstat(source, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(source);
            throw Fatal("cannot read label file " + path + ": it is a directory");
        }
    }
    // A pipe, a FIFO, a terminal or a device cannot be read twice (once to
    // count the labels, once to tag): copy it to a scratch file first.
    struct CloseSource {
        int fd;
        // Runs on a thrown read error as well as on the normal return; descriptor 0 is left open.
        ~CloseSource() {
            if (fd > 0)
                ::close(fd);
        }
    } close_source{source};
    TempFile spool = TempFile::anonymous();
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(source, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Fatal("cannot read the labels from " + name + ": " + std::strerror(errno));
        }
        spool.write(buf, static_cast<std::size_t>(n));
    }
    return spool.release_fd();
}

// Works on a duplicate, so closing the reader leaves the caller's descriptor usable for the next
// one. Duplicates share one file offset, however, so two readers on the same descriptor must not
// be active at once.
LabelReader::LabelReader(int fd, std::string name, bool strict)
    : name_(std::move(name)), strict_(strict) {
    ::lseek(fd, 0, SEEK_SET);
    const int own = ::dup(fd);
    file_ = own < 0 ? nullptr : ::fdopen(own, "rb");
    if (file_ == nullptr) {
        if (own >= 0)
            ::close(own);
        throw Fatal("cannot read label file " + name_ + ": " + std::strerror(errno));
    }
}

LabelReader::~LabelReader() {
    if (file_ != nullptr)
        std::fclose(file_);
}

// Counts a line when its newline is read, so afterwards `line_` names the following line. Pushing
// a newline back does not undo the count; the caller has to.
int LabelReader::get() {
    const int c = std::getc(file_);
    if (c == '\n')
        ++line_;
    if (c == EOF && std::ferror(file_))
        throw Fatal("cannot read label file " + name_ + ": " + std::strerror(errno));
    return c;
}

// Always throws; the callers rely on that and do not return after it.
void LabelReader::bad(const std::string& what) const {
    throw Fatal("bad label file " + name_ + ":" + std::to_string(line_) + ": " + what);
}

void LabelReader::check(std::string& token) const {
    const std::string which = "label " + std::to_string(index_);
    const std::string shown = " '" + printable(token, 60) + "'";
    // Strict mode does not take this shortcut, since a plain integer may still exceed 32 bits.
    if (plain_integer(token) && !strict_)
        return;
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(token);
    } catch (const nlohmann::json::out_of_range&) {
        bad(which + " is out of range:" + shown);
    } catch (const nlohmann::json::exception&) {
        bad(which + " is not a number:" + shown);
    }
    // Numbers and booleans pass with their text unchanged.
    if (!strict_) {
        if (!v.is_number() && !v.is_boolean())
            bad(which + " is not a number:" + shown);
        return;
    }
    // The library reads a label by its low 32 bits and truncates a
    // fraction, so 4294967295 or -1.9 would mark an anomaly: a label here
    // is a whole number that 32 bits hold, passed on as a plain integer.
    if (!v.is_number())
        bad(which + " is not a number:" + shown + " (labels are whole numbers, -1 for an anomaly)");
    constexpr double kLow = -2147483648.0, kHigh = 2147483647.0;
    double value;
    // Must come before the signed test, which is true for unsigned values as well. Read as signed,
    // 18446744073709551615 would turn into -1 and pass as a valid label.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Too large a value is replaced by one just above the limit, so the common range test
        // below refuses it: 4294967295 becomes 2147483648.
        value = u > 2147483647u ? kHigh + 1 : static_cast<double>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        value = i < -2147483648LL  ? kLow - 1
                : i > 2147483647LL ? kHigh + 1
                                   : static_cast<double>(i);
    } else {
        value = v.get<double>();
        if (!std::isfinite(value))
            bad(which + " is out of range:" + shown);
        // Limited to values in range, so that 3000000000.5 is reported as out of range and not as
        // a fraction. A value such as 1.0 passes.
        if (value >= kLow && value <= kHigh && value != std::floor(value))
            bad(which + " is not a whole number:" + shown +
                " (labels are whole numbers, -1 for an anomaly; --no-strict-labels passes it "
                "to libnetfeat, which truncates it)");
    }
    if (value < kLow || value > kHigh)
        bad(which + " is out of range:" + shown +
            " (labels are whole numbers of 32 bits; --no-strict-labels passes it to "
            "libnetfeat, which reads its low 32 bits)");
    // A double holds every 32-bit integer exactly, so the cast loses nothing. "1e3" becomes "1000"
    // and "-1.0" becomes "-1".
    token = std::to_string(static_cast<long long>(value));
}

bool LabelReader::next(std::string& label) {
    if (done_)
        return false;
    if (!started_) {
        started_ = true;
        int c = get();
        // A byte-order mark, then white space, then '[' for the array form.
        if (c == 0xEF) {
            if (get() != 0xBB || get() != 0xBF)
                bad("not a label file");
            c = get();
        }
        while (space(c))
            c = get();
        if (c == '[') {
            array_ = true;
        } else if (c != EOF) {
            // The first character belongs to the first label. It cannot be a newline, as white
            // space was skipped, so the line count stays right.
            std::ungetc(c, file_);
        }
    }
    const bool got = array_ ? next_array_label(label) : next_line_label(label);
    if (!got)
        done_ = true;
    return got;
}

// Blank lines are skipped and get no index, and a last line without a newline still counts.
// Trimming also removes the '\r' of CRLF endings.
bool LabelReader::next_line_label(std::string& label) {
    for (;;) {
        label.clear();
        int c;
        const std::uint64_t at = line_;
        while ((c = get()) != EOF && c != '\n')
            label += static_cast<char>(c);
        std::size_t b = 0, e = label.size();
        while (b < e && space(static_cast<unsigned char>(label[b])))
            ++b;
        while (e > b && space(static_cast<unsigned char>(label[e - 1])))
            --e;
        label = label.substr(b, e - b);
        if (!label.empty()) {
            ++index_;
            const std::uint64_t now = line_;
            // The newline has been read already, so `line_` is one ahead; it is set back while
            // check() may report this label.
            line_ = at;
            check(label);
            line_ = now;
            return true;
        }
        if (c == EOF)
            return false;
    }
}

// Each call begins where the last token ended, on its pushed-back delimiter. `index_` tells the
// states apart: 0 means just after the '[', where a ']' closes an empty array; later a ',' or ']'
// is required first.
bool LabelReader::next_array_label(std::string& label) {
    int c = get();
    while (space(c))
        c = get();
    if (c == ']' && index_ == 0) {
        c = get();
        while (space(c))
            c = get();
        if (c != EOF)
            bad("text after the end of the array");
        return false;
    }
    if (index_ > 0) {
        // After a label: ',' or the closing ']'.
        if (c == ']') {
            c = get();
            while (space(c))
                c = get();
            if (c != EOF)
                bad("text after the end of the array");
            return false;
        }
        if (c != ',')
            bad(c == EOF ? "the array is not closed" : "expected ',' or ']' after a label");
        c = get();
        while (space(c))
            c = get();
    }
    if (c == EOF)
        bad("the array is not closed");
    label.clear();
    // In `[1,]` the ']' stops this loop at once, so the label is empty and number 2 is reported as
    // missing.
    while (c != EOF && c != ',' && c != ']' && !space(c)) {
        label += static_cast<char>(c);
        c = get();
    }
    ++index_;
    if (label.empty())
        bad("label " + std::to_string(index_) + " is missing");
    check(label);
    if (c != EOF)
        std::ungetc(c, file_);
    // The pushed-back newline will be read and counted again by the next call.
    if (c == '\n')
        --line_;
    return true;
}

}  // namespace nfcli
