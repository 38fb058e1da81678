/*
 * Drives the netfeat reader for the commands and gives them the pieces they need from each batch.
 * A Pass is built with its options and inputs, which fixes the reader's whole setup, and run()
 * then pulls batches until the reader ends. For each batch the reader's records are reported and
 * counted before the command's callback sees the rows, and messages from both are held and sorted
 * together. run() ends by storing totals and per-input digests and freeing the reader, and
 * check_same_as() compares those digests afterwards. The free functions read values, names and
 * texts out of a batch, build and retry library calls, and load or derive column lists.
 */
#include "reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "number_text.h"
#include "timing.h"

namespace nfcli {

using Json = nlohmann::json;

// `type` must be the column's real type, since `data` is cast on its word; whatever is neither
// NETFEAT_U64 nor NETFEAT_I64 is read as doubles. Callers must go by the returned end, because
// std::to_chars writes no closing NUL.
char* write_value(char* p, const void* data, int type, std::size_t row) {
    switch (type) {
        case NETFEAT_U64:
            return write_whole(p, static_cast<const std::uint64_t*>(data)[row]);
        case NETFEAT_I64:
            // The error code of to_chars can be dropped: the longest signed 64-bit value,
            // -9223372036854775808, takes 20 characters and kValueRoom is 32.
            return std::to_chars(p, p + kValueRoom, static_cast<const std::int64_t*>(data)[row])
                .ptr;
        default:
            return write_double(p, static_cast<const double*>(data)[row]);
    }
}

void append_value(std::string& out, const netfeat_batch& batch, int protocol, std::size_t c,
                  std::size_t row) {
    char text[kValueRoom];
    const char* end = write_value(text, netfeat_batch_column_data(&batch, protocol, c),
                                  netfeat_batch_column_type(&batch, protocol, c), row);
    out.append(text, static_cast<std::size_t>(end - text));
}

double value_of(const netfeat_batch& batch, int protocol, std::size_t c, std::size_t row) {
    const void* data = netfeat_batch_column_data(&batch, protocol, c);
    switch (netfeat_batch_column_type(&batch, protocol, c)) {
        case NETFEAT_U64:
            // A double holds whole numbers exactly only up to 2^53, so larger ones are rounded:
            // 9007199254740993 becomes 9007199254740992. append_value() keeps every digit.
            return static_cast<double>(static_cast<const std::uint64_t*>(data)[row]);
        case NETFEAT_I64:
            return static_cast<double>(static_cast<const std::int64_t*>(data)[row]);
        default:
            return static_cast<const double*>(data)[row];
    }
}

namespace {

// Row `row` of a text cut by rows + 1 offsets, less `trailing` bytes.
std::string_view cut(const char* text, const std::uint64_t* offsets, std::size_t row,
                     std::size_t trailing = 0) {
    // Must come before the offsets are touched: the callers start them as null, and they may still
    // be null when there is no text.
    if (text == nullptr)
        return {};
    // With offsets 0, 5, 9, row 1 starts at 5 and is 9 - 5 = 4 bytes long, or 3 with one trailing
    // byte. The subtraction is unsigned, so a row must hold at least `trailing` bytes.
    return std::string_view(text + offsets[row], offsets[row + 1] - trailing - offsets[row]);
}

}  // namespace

// The view is empty both for a field that is absent and for one that is there with an empty text;
// only `present` tells the two apart.
std::string_view field_of(const netfeat_batch& batch, int protocol, std::size_t f, std::size_t row,
                          bool* present) {
    const std::uint64_t* offsets = nullptr;
    const std::uint8_t* here = nullptr;
    const char* text = netfeat_batch_field(&batch, protocol, f, &offsets, &here);
    // `here` is read only once the text is known to exist, as it too starts out null.
    if (present != nullptr)
        *present = text != nullptr && here[row] != 0;
    return cut(text, offsets, row);
}

std::string_view column_name(const netfeat_batch& batch, int protocol, std::size_t c) {
    return std::string_view(netfeat_batch_column_name(&batch, protocol, c),
                            netfeat_batch_column_name_length(&batch, protocol, c));
}

std::string_view line_of(const netfeat_batch& batch, int protocol, std::size_t row) {
    const std::uint64_t* offsets = nullptr;
    const char* text = netfeat_batch_lines(&batch, protocol, &offsets);
    return cut(text, offsets, row);
}

// For the text [{"a":1},{"b":2}] with offsets 1, 9, 17, row 0 is 9 - 1 - 1 = 7 bytes, the object
// without its comma, and row 1 is 17 - 1 - 9 = 7, without the bracket.
std::string_view event_of(const netfeat_batch& batch, int protocol, std::size_t row) {
    const std::uint64_t* offsets = nullptr;
    const char* text = netfeat_batch_events(&batch, protocol, &offsets);
    // Each event is followed by its ',' or the closing ']'.
    return cut(text, offsets, row, 1);
}

Pass::Pass(InputSet& inputs, Reporter& reporter, Library& lib, ReadOptions options)
    : inputs_(inputs), reporter_(reporter), lib_(lib), options_(std::move(options)) {
    reader_ = netfeat_reader_new();
    if (reader_ == nullptr)
        throw Fatal("out of memory");
    // Turns a nonzero status from a setter into Fatal with the reader's own message, so no pass is
    // built with only part of its options applied.
    auto check = [&](int status) {
        if (status != 0)
            throw Fatal(netfeat_reader_error(reader_));
    };
    // These three limits are raised to at least 1, so an option of 0 reaches the reader as 1.
    check(netfeat_reader_set_batch_events(reader_, std::max<std::size_t>(options_.batch_size, 1)));
    check(netfeat_reader_set_batch_bytes(reader_, std::max<std::size_t>(options_.batch_bytes, 1)));
    check(netfeat_reader_set_max_line_bytes(reader_, std::max<std::size_t>(options_.max_line, 1)));
    check(netfeat_reader_set_protocols(reader_, options_.protocols));
    if (options_.feature_sets != 0)
        check(netfeat_reader_set_feature_sets(reader_, options_.feature_sets));
    // The lateness travels with the windows: when no windows are given, options_.lateness is not
    // handed to the reader either.
    if (!options_.windows.empty())
        check(netfeat_reader_set_context(reader_, options_.windows.data(), options_.windows.size(),
                                         options_.lateness));
    // options_ holds pointers to these texts, not copies, so their owner must keep them alive
    // while the pass is built.
    for (int p = 0; p < kProtocols; ++p)
        if (options_.columns[p] != nullptr)
            check(netfeat_reader_set_columns(reader_, p, options_.columns[p]->c_str()));
    // Going through Json quotes and escapes the field names. The temporary text made by dump()
    // lives until the setter returns.
    if (!options_.fields.empty())
        check(netfeat_reader_set_fields(reader_, Json(options_.fields).dump().c_str()));
    check(netfeat_reader_set_keep_lines(reader_, options_.keep_lines ? 1 : 0));
    check(netfeat_reader_set_keep_events(reader_, options_.keep_events ? 1 : 0));
    check(netfeat_reader_set_keep_unrouted(reader_, options_.keep_unrouted ? 1 : 0));
    check(netfeat_reader_set_digest(reader_, options_.digest ? 1 : 0));
    // Inputs are added in the order of inputs_, and the input numbers in the reader's records are
    // used as indexes into that same list by where(), skip() and the digests. Adding them in
    // another order, or leaving one out, would put messages under the wrong file name.
    for (const Input& in : inputs_.inputs()) {
        // Every pass starts at the beginning of an input that can be read twice.
        if (in.rewindable && ::lseek(in.fd, 0, SEEK_SET) != 0)
            throw Fatal("cannot read " + in.name + " again: " + std::strerror(errno));
        check(netfeat_reader_add_fd(reader_, in.fd, in.name.c_str()));
    }
}

Pass::~Pass() {
    netfeat_reader_free(reader_);
}

std::string Pass::where(std::uint32_t input, std::uint64_t line) const {
    return inputs_.inputs()[input].name + ":" + std::to_string(line);
}

void Pass::at_line(std::uint32_t input, std::uint64_t line, const std::string& text) {
    reporter_.at_line(line_order(input, line), where(input, line), text);
}

// One skipped line or event: counted, reported (unless this is a silent
// pass), or the end of the run under --strict.
void Pass::skip(std::uint64_t* counter, std::uint32_t input, std::uint64_t line, bool located,
                const std::string& what, const std::string& reason) {
    // Counted before the strict test, so the line that stops a run is in the counts too.
    ++*counter;
    const std::string at = located ? where(input, line) : inputs_.inputs()[input].name;
    const std::uint64_t order = line_order(input, line);
    // Under --strict the message is written even when options_.report is off, since the run must
    // say why it stopped. StrictStop then leaves run(), whose Holding object writes the held
    // message on the way out.
    if (options_.strict) {
        reporter_.at_line(order, at,
                          (what.empty() ? "" : what + ": ") + reason + " (stopped: --strict)");
        throw StrictStop{};
    }
    // With `what` as "bad line" and `reason` as "x" the text is "bad line skipped: x"; with an
    // empty `what` the reason stands alone.
    if (options_.report)
        reporter_.at_line(order, at, what.empty() ? reason : what + " skipped: " + reason);
}

// Raises failed_calls besides failed_events, which sets these failures apart from the rejections
// report_records() counts. Unlike skip(), it writes its message whatever options_.report says.
void Pass::event_failed(std::uint32_t input, std::uint64_t line, const std::string& reason) {
    ++counts_.failed_events;
    ++counts_.failed_calls;
    if (options_.strict) {
        at_line(input, line, "event rejected: " + reason + " (stopped: --strict)");
        throw StrictStop{};
    }
    at_line(input, line, "event skipped: " + reason);
}

// Each record raises exactly one of the three counters that Counts::skipped() adds up, so a
// skipped line or event is not counted twice.
void Pass::report_records(const netfeat_batch& batch) {
    const std::size_t n = netfeat_batch_bad_lines(&batch);
    for (std::size_t i = 0; i < n; ++i) {
        int kind = 0;
        std::uint32_t input = 0;
        std::uint64_t line = 0;
        const char* reason = nullptr;
        netfeat_batch_bad_line(&batch, i, &kind, &input, &line, &reason);
        switch (kind) {
            case NETFEAT_BAD_LINE:
                skip(&counts_.bad_lines, input, line, true, "bad line", printable(reason));
                break;
            case NETFEAT_LINE_TOO_LONG:
                skip(&counts_.bad_lines, input, line, true, "bad line",
                     "line longer than " + std::to_string(options_.max_line) + " bytes");
                break;
            // Only failed_events goes up here: the reader made the failing call, so it is not one
            // of the command's own that failed_calls stands for.
            case NETFEAT_EVENT_REJECTED:
                if (options_.strict) {
                    ++counts_.failed_events;
                    at_line(input, line,
                            "event rejected: " + printable(reason, 400) + " (stopped: --strict)");
                    throw StrictStop{};
                }
                ++counts_.failed_events;
                if (options_.report)
                    at_line(input, line, "event skipped: " + printable(reason, 400));
                break;
            case NETFEAT_NO_SECTION:
                ++counts_.dns_without_object;
                if (options_.strict) {
                    at_line(input, line, "dns event without a \"dns\" object (stopped: --strict)");
                    throw StrictStop{};
                }
                if (options_.report)
                    at_line(input, line,
                            "dns event without a \"dns\" object skipped (the DNS extractor gives "
                            "it no row)");
                break;
            default:  // unreadable input: named by its file
                // Neither a line number nor a "skipped" wording fits a whole input, so the message
                // reads as the file name and the reason. It still counts among the bad lines.
                skip(&counts_.bad_lines, input, line, false, "", printable(reason, 400));
                break;
        }
    }
}

void Pass::run(const std::function<void(const netfeat_batch&)>& on_batch) {
    // reader_ is null once a run has completed, because its inputs have been consumed; reading
    // again takes a new Pass.
    if (reader_ == nullptr)
        throw Fatal("a pass over the input runs once");
    reporter_.progress_begin(options_.label, inputs_.total_size());
    // Messages about lines wait for their batch, so that they come out in
    // input order with those of the calls the command makes itself.
    struct Holding {
        Reporter& reporter;
        explicit Holding(Reporter& r) : reporter(r) { reporter.hold(); }
        // Runs on every way out of run(), so messages held when StrictStop or Fatal is thrown
        // still come out. The exception must be caught here: one leaving a destructor ends the
        // program.
        ~Holding() {
            try {
                reporter.stop_holding();
            } catch (...) {
                // out of memory while sorting: the messages are lost, not the run
            }
        }
    } holding(reporter_);
    for (;;) {
        const netfeat_batch* batch = nullptr;
        int status = 0;
        // The reader writes nothing on the error stream: every reason is in
        // its records.
        status = netfeat_reader_next(reader_, &batch);
        // A negative status is a failure, 0 the end of all inputs, and anything above 0 a batch to
        // handle.
        if (status < 0)
            throw Fatal(netfeat_reader_error(reader_));
        if (status == 0)
            break;
        counts_.lines += netfeat_batch_lines_read(batch);
        // Comes before on_batch so that a strict stop on one of the batch's records keeps the
        // command from handling the batch at all.
        report_records(*batch);
        const std::size_t others = netfeat_batch_other_types(batch);
        for (std::size_t i = 0; i < others; ++i) {
            std::uint64_t count = 0;
            netfeat_batch_other_type(batch, i, nullptr, &count);
            counts_.ignored += count;
        }
        // The bound is inclusive: NETFEAT_UNROUTED is used as one more row group, holding the kept
        // events that belong to no extractor.
        for (int p = 0; p <= NETFEAT_UNROUTED; ++p)
            counts_.taken += netfeat_batch_rows(batch, p);
        on_batch(*batch);
        // Released only after the callback, so that messages it gave through at_line() are sorted
        // in among the reader's own for this batch.
        reporter_.release();
        if (reporter_.shows_progress())
            reporter_.progress(netfeat_reader_bytes_read(reader_), counts_.taken);
    }
    reporter_.release();
    reporter_.progress_end();
    // The reader's calls of the extractors count as libnetfeat's time.
    double cpu = 0;
    std::uint64_t calls = 0, bytes = 0;
    netfeat_reader_library_usage(reader_, &cpu, &calls, &bytes);
    CallClock& clock = library_clock();
    clock.cpu += cpu;
    clock.calls += calls;
    clock.bytes += bytes;
    // Looks at the mask the options asked for; without the context bit both counters stay 0 and
    // nothing is said.
    if ((options_.feature_sets & (1u << NETFEAT_SET_CONTEXT)) != 0) {
        // Nothing is left out of the rows; what the windows could not see
        // whole is said, not kept quiet.
        counts_.late_events = netfeat_reader_late_events(reader_);
        counts_.untimed_events = netfeat_reader_untimed_events(reader_);
        if (options_.report && counts_.late_events > 0)
            reporter_.say(plural(counts_.late_events, "event", "events") +
                          " came later than the lateness (" + std::to_string(options_.lateness) +
                          " s) behind the latest time read: their rows were written, their "
                          "windows counting only what was still held");
        if (options_.report && counts_.untimed_events > 0)
            reporter_.say(plural(counts_.untimed_events, "event", "events") +
                          " had no readable \"timestamp\" or no \"src_ip\": their context "
                          "columns are 0");
    }
    // Must happen before the reader is freed, as the digests come from it. An input for which the
    // reader gives none is marked as not known.
    digests_.assign(inputs_.inputs().size(), Digest{});
    for (std::size_t i = 0; i < digests_.size(); ++i) {
        Digest& d = digests_[i];
        d.known = netfeat_reader_input_digest(reader_, i, &d.bytes, &d.crc) == 0;
    }
    // A pass runs once: its memory goes before the next pass starts.
    netfeat_reader_free(reader_);
    // Keeps the destructor from freeing the reader a second time and makes another run() throw.
    reader_ = nullptr;
}

// Both passes must have completed run(), which fills digests_, and must cover the same inputs in
// the same order, since entries are matched by index.
void Pass::check_same_as(const Pass& first) const {
    for (std::size_t i = 0; i < digests_.size() && i < first.digests_.size(); ++i) {
        const Digest& a = first.digests_[i];
        const Digest& b = digests_[i];
        // A digest known in only one of the passes counts as a difference too.
        if (a.known != b.known || a.bytes != b.bytes || a.crc != b.crc)
            throw Fatal(inputs_.inputs()[i].name + " changed while it was read");
    }
}

// Expects `t` cleared, since it appends. Items 0 and 2 give the first text [e0,e2] and the second
// [l0,l2]. Labels go in as they are, so each must already be JSON text, quotes included.
void tag_texts(const std::vector<std::size_t>& items,
               const std::function<std::string_view(std::size_t)>& event,
               const std::function<std::string_view(std::size_t)>& label, CallTexts& t,
               const char* whole, std::size_t count) {
    // Only the sizes are compared, so `items` must be distinct indexes below `count`. That holds
    // when a full list only ever loses items, as in call_dropping_failures().
    const bool all = whole != nullptr && items.size() == count;
    // Only the pointer is stored, so `whole` must be NUL-terminated and stay alive until the
    // library call is over.
    if (all)
        t.first_ref = whole;
    else
        t.first += '[';
    t.second += '[';
    for (std::size_t i : items) {
        // The second text is built in both cases, so its length decides the comma for both: it is
        // 1, the bracket alone, until the first label is in.
        if (t.second.size() > 1) {
            if (!all)
                t.first += ',';
            t.second += ',';
        }
        if (!all)
            t.first.append(event(i));
        t.second.append(label(i));
    }
    if (!all)
        t.first += ']';
    t.second += ']';
    t.has_second = true;
}

// If item 1 of 0, 1, 2 is refused, there are five calls: all three, each alone, then 0 and 2
// together. Without a failure there is just one.
Result call_dropping_failures(
    Library& lib, Export fn, std::vector<std::size_t>& which,
    const std::function<void(const std::vector<std::size_t>&, CallTexts&)>& texts,
    const std::function<void(std::size_t, const std::string&)>& on_failure) {
    auto call = [&](const std::vector<std::size_t>& items) {
        // One set of texts for every call of the run: batch after batch
        // they are about the same size, and reusing them keeps the heap
        // from fragmenting as the log goes on.
        static CallTexts t;
        // All four members are reset because `texts` may set only some of them, and a first_ref
        // left from the call before would be sent instead of the new text. The static texts also
        // mean that `texts` must not call back into this function, nor two threads use it at once.
        t.first.clear();
        t.first_ref = nullptr;
        t.second.clear();
        t.has_second = false;
        texts(items, t);
        Result r = lib.call(fn, t.first_ref != nullptr ? t.first_ref : t.first.c_str(),
                            t.has_second ? t.second.c_str() : nullptr);
        if (r.status != 0 && r.status != 1)
            library_gave_up(fn, r);
        return r;
    };
    if (which.empty())
        return Result{};
    Result r = call(which);
    if (r.status == 0)
        return r;
    // Each item alone: the lines were checked by the reader, so a failure
    // here is the library refusing that event.
    std::vector<std::size_t> kept;
    std::vector<std::size_t> one(1);
    for (std::size_t i : which) {
        one[0] = i;
        const Result alone = call(one);
        // The reason for a refusal is fetched before the next item's call, which could replace it.
        // The results of the single calls are not kept.
        if (alone.status == 0)
            kept.push_back(i);
        else
            on_failure(i, failure_reason(fn));
    }
    // Replaced only after every item was tried: if on_failure throws, as Pass::event_failed() does
    // under --strict, the caller's list is unchanged.
    which = std::move(kept);
    if (which.empty())
        return Result{};
    // The single results were dropped, so the rest is called once more as a whole; the result then
    // covers exactly the items now in `which`, in their order.
    r = call(which);
    if (r.status != 0)
        throw Fatal(std::string(export_name(fn)) +
                    "() refused events it took one by one: " + failure_reason(fn));
    return r;
}

std::vector<std::string> read_column_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Fatal("cannot open column file " + path + ": " + std::strerror(errno));
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    // Opening a directory for reading succeeds, so it is caught here for a plain message. If fstat
    // itself fails, reading goes on and read() reports what is wrong.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw Fatal("cannot read column file " + path + ": it is a directory");
    std::ostringstream text;
    char buf[1 << 16];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        // A signal that interrupts read() is no fault of the file; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Fatal("cannot read column file " + path + ": " + std::strerror(errno));
        total += static_cast<std::uint64_t>(n);
        // Checked on the bytes really read, not on a size from fstat, so it also bounds pipes. The
        // limit is 67108864 bytes: a file of just that size passes, one byte more does not.
        if (total > (std::uint64_t{64} << 20))
            throw Fatal("bad column file " + path + ": larger than 64 MiB");
        text.write(buf, n);
    }
    Json doc;
    try {
        doc = Json::parse(text.str());
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // The library's messages open with an identifier in brackets, as in
        // "[json.exception.parse_error.101] parse error ..."; the user gets only what follows it.
        const std::size_t b = what.find("] ");
        throw Fatal("bad column file " + path + ": " +
                    printable(b == std::string::npos ? what : what.substr(b + 2)));
    }
    if (!doc.is_array())
        throw Fatal("bad column file " + path + ": expected a JSON array of column names");
    std::vector<std::string> columns;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        if (!doc[i].is_string())
            throw Fatal("bad column file " + path + ": element " + std::to_string(i + 1) +
                        " is not a text");
        const std::string& name = doc[i].get_ref<const std::string&>();
        // insert() reports whether the name is new, so the first mention fixes the place:
        // ["b","a","b"] gives b, a.
        if (seen.insert(name).second)
            columns.push_back(name);
    }
    if (columns.empty())
        throw Fatal("bad column file " + path + ": the list names no column");
    return columns;
}

std::vector<std::string> own_columns(Proto p) {
    // One empty event (with an empty "dns" object) names every column; the
    // reader reads it through the extractor's table, as the export would.
    const int pi = static_cast<int>(p);
    netfeat_reader* reader = netfeat_reader_new();
    if (reader == nullptr)
        throw Fatal("out of memory");
    // The batch belongs to the reader, so the reader must live until the names have been copied
    // into `columns`; this frees it on return and on each throw.
    struct Free {
        netfeat_reader* r;
        ~Free() { netfeat_reader_free(r); }
    } free_reader{reader};
    const std::string_view probe = p == Proto::dns ? "[{\"dns\":{}}]" : "[{}]";
    const netfeat_batch* batch = nullptr;
    // The steps run in this order and stop at the first that fails, so the error text belongs to
    // that step. Exactly 1 is wanted from the last, since an end without a batch leaves no columns
    // to read.
    if (netfeat_reader_set_protocols(reader, 1u << static_cast<unsigned>(pi)) != 0 ||
        netfeat_reader_add_events(reader, pi, probe.data(), probe.size(), nullptr) != 0 ||
        netfeat_reader_next(reader, &batch) != 1)
        throw Fatal(std::string("cannot name the columns of ") + proto_name(p) + ": " +
                    netfeat_reader_error(reader));
    std::vector<std::string> columns;
    for (std::size_t c = 0; c < netfeat_batch_columns(batch, pi); ++c)
        columns.emplace_back(column_name(*batch, pi, c));
    if (columns.empty())
        throw Fatal(std::string("the ") + proto_name(p) + " extractor named no columns");
    return columns;
}

// The views point into `array`, whose text must outlive them. If this throws, `elements` may
// already hold the objects before the bad one.
void split_array(std::string_view array, std::vector<std::string_view>& elements) {
    elements.clear();
    // simdjson finds the elements; their texts are taken as the library
    // wrote them.
    static simdjson::ondemand::parser parser;
    // The parser and the buffer are kept between calls to reuse their memory, so two threads must
    // not be in here at once.
    static std::string padded;
    padded.assign(array.data(), array.size());
    // simdjson may read some bytes past the end of the text, so the copy carries the padding it
    // requires; iterate() is given the length without it and the capacity with it.
    padded.resize(array.size() + simdjson::SIMDJSON_PADDING, '\0');
    simdjson::ondemand::document doc;
    simdjson::ondemand::array items;
    if (parser.iterate(padded.data(), array.size(), padded.size()).get(doc) ||
        doc.get_array().get(items))
        throw Fatal("unexpected result from libnetfeat: not a JSON array");
    for (auto item : items) {
        simdjson::ondemand::value value;
        simdjson::ondemand::object object;
        std::string_view text;
        // Anything but an object is refused. raw_json() gives the object's text unchanged: in
        // [{"a":1},{"b":2}] the second lies at offset 9 of the copy, 7 bytes long, and so at
        // offset 9 of `array`.
        if (item.get(value) || value.get_object().get(object) || object.raw_json().get(text))
            throw Fatal("unexpected result from libnetfeat: not an array of objects");
        // Views into the caller's text, not into the padded copy.
        elements.emplace_back(array.data() + (text.data() - padded.data()), text.size());
    }
}

}  // namespace nfcli
