// netfeat extract and netfeat columns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "options.h"
#include "reading.h"
#include "tempfile.h"
#include "timing.h"

namespace nfcli {

// The defaults quoted in this text are repeated in code: 120s is the initial value of
// SetOptions::lateness, 60s,1h the windows set_options falls back to, and csv the fallback in
// extract_command. Change both places together, or the help no longer matches the run.
const char* const kExtractHelp = R"(Usage: netfeat extract -p PROTOCOL [OPTIONS] [LOG...]

Writes one feature row per event of PROTOCOL (flow, http, dns or tls) found
in the logs: the rows of libnetfeat's extractor for that protocol.

Options:
  -p, --protocol P   flow, http, dns or tls (required)
      --features SETS  the feature sets, comma-separated: spec (the default:
                     the export's columns), content (what the event's own
                     texts and values hold), context (what the events before
                     it say about its source); docs/features.md
      --window W[,W...]  the context set's windows (seconds, or 60s, 5m, 1h;
                     default 60s,1h)
      --lateness L   how late an event may come to the windows (default 120s)
      --columns FILE the columns to write: a JSON array of column names, as
                     printed by 'netfeat columns'. A listed column the rows
                     lack is 0; flow rows whose state or reason the list
                     lacks are counted and reported. Without it, the columns
                     are the protocol's own, and for flow every "state_" and
                     "reason_" indicator that occurs in the input (found by
                     a first pass; standard input is spooled to a temporary
                     file for it).
      --format F     csv (default): one header line, then one line per row;
                     jsonl: one JSON row per line, as the library wrote it.
                     Numbers are written exactly as the library wrote them.
  -o, --output OUT   write to OUT (complete or not at all) instead of the
                     standard output: a regular OUT is replaced when the run
                     is done (a symlink's target, keeping its mode); a
                     device or FIFO is written in place. A run killed
                     outright (kill -9) can leave .OUT.netfeat-PID-XXXXXX
                     beside OUT: the next run writing OUT removes it.
      --batch-size N events per library call (default 10000)
      --batch-bytes N  and at most about N bytes of events per call
                     (default 64M; k, M and G suffixes are powers of 1024)
      --max-line N   a line longer than N bytes (default 16M) is reported as
                     a bad line and skipped without being held in memory
      --strict       stop at the first bad line or skipped event (exit 1)
  -q, --quiet        no progress bar, no notes
      --timings      at the end, tell how much CPU time went into libnetfeat's
                     calls and how much into the tool itself
  -h, --help         this help

A LOG is an NDJSON file of the network monitor, '-' or nothing for the
standard input; gzip-compressed logs are read as they are. Events of other
types are ignored; a line that is not a JSON object, or an event the library
rejects, is reported as FILE:LINE and skipped. A "dns" event without a "dns"
object gets no row and is reported and skipped. Text after a gzip stream, or
a corrupt one, is reported as FILE with how much of it was not read.

Exit status: 0 done, 1 error or a run stopped by --strict (nothing or no
complete output written), 2 done but lines or events were skipped.
)";

const char* const kColumnsHelp = R"(Usage: netfeat columns -p PROTOCOL [OPTIONS] [LOG...]

Prints the column list (a JSON array) that covers every event of PROTOCOL in
the logs: the protocol's own columns and, for flow, every "state_" and
"reason_" indicator that occurs. Save it and pass it to 'netfeat extract
--columns' to keep a detector's inputs the same across days of logs.

Options:
  -p, --protocol P   flow, http, dns or tls (required)
  -o, --output OUT   write to OUT instead of the standard output
      --features SETS, --window W[,W...], --lateness L  as for extract: the
                     columns of those sets
      --batch-size N, --batch-bytes N, --max-line N, --strict, -q/--quiet,
      --timings, -h/--help
                     as for 'netfeat extract'

Exit status: 0 done, 1 error, 2 done but lines were skipped.
)";

namespace {

bool needs_quotes(const std::string& cell) {
    // This test has to come first, since front() and back() on an empty string are undefined
    // behaviour.
    if (cell.empty())
        return false;
    // A space at either edge is quoted because some CSV readers trim unquoted cells, which would
    // change the column's name.
    if (cell.front() == ' ' || cell.back() == ' ')
        return true;
    return cell.find_first_of(",\"\r\n") != std::string::npos;
}

// Quoting is decided on the text after escaping, so a name holding a raw newline reaches
// needs_quotes in its escaped form. The name a,b becomes "a,b" and x"y becomes "x""y"; a plain
// name comes back unchanged.
std::string csv_cell(const std::string& name) {
    // A name with control bytes (from a column file, or a flow state or
    // reason of the log) is written with the JSON escapes the library's
    // rows give it, never raw.
    bool control = false;
    // The cast to unsigned char keeps the bytes of non-ASCII UTF-8 (0x80 and up) from turning
    // negative where char is signed, which would make them pass for control bytes.
    for (char c : name)
        control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    const std::string cell = control ? written_name(name) : name;
    if (!needs_quotes(cell))
        return cell;
    std::string q = "\"";
    for (char c : cell) {
        // A quote inside a quoted cell is doubled, so the reader does not take it for the end of
        // the cell.
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

// Writes rows as CSV (columns in the given order) or as JSON lines, from
// the typed columns of each batch. A column the batch's rows lack is 0, as
// the library's column lists make it. Numbers are written straight into one
// buffer, handed to the output in large pieces.
class RowWriter {
  public:
    // In CSV mode the header goes to the output here, before any row, so a log without matching
    // events still yields a header line. The output is held by reference and must outlive the
    // writer; the column names are copied.
    RowWriter(Output& out, bool csv, const std::vector<std::string>& columns)
        : out_(out), csv_(csv), columns_(columns) {
        // The library writes members in byte order of their names.
        order_.resize(columns.size());
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        // Sorts indices rather than names, because CSV keeps the caller's order while JSON needs
        // the sorted one. For the columns b, a, order_ becomes 1, 0. std::string compares bytes as
        // unsigned, which gives byte order for non-ASCII names too.
        std::sort(order_.begin(), order_.end(),
                  [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
        // Everything in a JSON row except the numbers is the same for each row, so it is built
        // once. For the columns b, a the prefixes are {"a": and ,"b": and rows() only copies them
        // and adds the values.
        for (std::size_t k : order_)
            prefixes_.push_back((prefixes_.empty() ? "{\"" : ",\"") + written_name(columns[k]) +
                                "\":");
        if (csv_) {
            std::string header;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (i > 0)
                    header += ',';
                header += csv_cell(columns[i]);
            }
            header += '\n';
            out_.write(header);
        }
        // The most one row can take: every cell at its longest, its
        // separator, the JSON names and the row's end.
        row_room_ = 2;
        // There is one prefix per column, so the loop counts cells in CSV mode too, where the
        // prefix length itself is left out. Two CSV columns give 2 + 2 * (kCellRoom + 1) bytes.
        for (const std::string& prefix : prefixes_)
            row_room_ += kCellRoom + 1 + (csv_ ? 0 : prefix.size());
        // Left uninitialised: its pages are touched only as rows fill them.
        buffer_.reset(new char[std::max(kFlushAt, row_room_) + row_room_]);
    }

    // Where each column's values are among a batch's columns (none: the
    // column is not there, and its cells are 0).
    void map(const netfeat_batch& batch, int protocol) {
        // Drops the previous batch's pointers. A column present then but missing now must read as
        // 0, not through a pointer into a batch already gone.
        cells_.assign(columns_.size(), Cell{});
        const std::size_t n = netfeat_batch_columns(&batch, protocol);
        for (std::size_t c = 0; c < n; ++c) {
            const std::string_view name = column_name(batch, protocol, c);
            // Batches can differ in their columns, so the names are matched anew for each one. The
            // search costs batch columns times written columns, but once per batch and not once
            // per row.
            for (std::size_t i = 0; i < columns_.size(); ++i)
                if (cells_[i].data == nullptr && columns_[i] == name) {
                    // The pointer is borrowed from the batch, so rows() has to run while that
                    // batch is still valid, in practice within the same callback as map().
                    cells_[i].data = netfeat_batch_column_data(&batch, protocol, c);
                    cells_[i].type = netfeat_batch_column_type(&batch, protocol, c);
                    break;
                }
        }
    }

    // The rows [0, rows) of the batch last mapped.
    void rows(std::size_t rows) {
        // The count must not exceed the rows of the mapped batch, as the cells are read by index
        // without a bound. A row is written without room checks: it starts with used_ below
        // kFlushAt, and the buffer has at least row_room_ bytes beyond that point.
        for (std::size_t row = 0; row < rows; ++row) {
            char* p = buffer_.get() + used_;
            if (csv_) {
                for (std::size_t i = 0; i < cells_.size(); ++i) {
                    if (i > 0)
                        *p++ = ',';
                    p = cell(p, cells_[i], row);
                }
            } else {
                // Walks the sorted order. prefixes_ is already in that order and is indexed by k,
                // while cells_ follows the caller's order and is reached through order_[k]. Mixing
                // the two would put values under the wrong names.
                for (std::size_t k = 0; k < order_.size(); ++k) {
                    std::memcpy(p, prefixes_[k].data(), prefixes_[k].size());
                    p = cell(p + prefixes_[k].size(), cells_[order_[k]], row);
                }
                *p++ = '}';
            }
            *p++ = '\n';
            // The position is stored after each complete row, so a flush hands over whole rows and
            // the next row starts below kFlushAt again.
            used_ = static_cast<std::size_t>(p - buffer_.get());
            if (used_ >= kFlushAt)
                flush();
        }
    }

    // Hands what is written to the output.
    void flush() {
        // Nothing calls this at destruction, so the caller must flush once after the last batch or
        // lose up to 64 KiB of rows.
        out_.write(std::string_view(buffer_.get(), used_));
        used_ = 0;
    }

  private:
    struct Cell {
        const void* data = nullptr;  // none: the batch lacks the column
        int type = NETFEAT_U64;
    };
    // Must be at least the longest text write_value can produce, since row_room_ and with it the
    // buffer size are computed from it.
    static constexpr std::size_t kCellRoom = kValueRoom;
    static constexpr std::size_t kFlushAt = std::size_t{64} << 10;

    // The cell's number, exactly as the library writes it in its rows (0
    // for a column the batch lacks).
    static char* cell(char* p, const Cell& c, std::size_t row) {
        // One digit and no terminator: each cell returns the position after its last character,
        // and the next one continues there.
        if (c.data == nullptr) {
            *p = '0';
            return p + 1;
        }
        return write_value(p, c.data, c.type, row);
    }

    Output& out_;
    bool csv_;
    std::vector<std::string> columns_;
    std::vector<std::size_t> order_;     // the columns in the rows' member order
    std::vector<std::string> prefixes_;  // `{"name":` / `,"name":` of each, in that order
    std::vector<Cell> cells_;            // per column: its values in the batch
    std::size_t row_room_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Seconds of a duration: digits, with an optional unit s, m, h or d.
std::uint32_t duration_option(const std::string& option, const std::string& text) {
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                // Zero marks a last character that is no unit. It is then left in place: the 0 of
                // 90 is a digit and counts as seconds, while the x of 60x fails the digits check
                // below.
                unit = 0;
                break;
        }
        if (unit != 0)
            digits.pop_back();
        else
            unit = 1;
    }
    // Nine digits at most keep stoull and the multiplication well inside 64 bits: 999999999 days
    // is about 8.6e13 seconds. What does not fit 32 bits is refused after the multiplication.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("option '--" + option +
                         "' needs seconds or a duration such as 60s, 5m, 1h, not '" + text + "'");
    const std::uint64_t seconds = std::stoull(digits) * unit;
    // In days the limit falls between 49710d, which is 4294944000 seconds and fits, and 49711d,
    // which is 4295030400 and does not.
    if (seconds > UINT32_MAX)
        throw UsageError("option '--" + option + "': '" + text + "' is too long");
    return static_cast<std::uint32_t>(seconds);
}

// Empty pieces are dropped, so a,,b and a,b, both give a and b, and an empty text gives an empty
// list. Spaces are kept as part of a piece.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // find gives npos when no comma is left; min turns that into the end of the text, so the
        // last piece needs no case of its own.
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// --features, --window and --lateness.
struct SetOptions {
    // One bit per feature set. Zero means --features was not given, which both methods below treat
    // as spec alone.
    unsigned mask = 0;
    std::vector<std::uint32_t> windows;
    std::uint32_t lateness = 120;

    bool spec_only() const { return mask == 0 || mask == 1u << NETFEAT_SET_SPEC; }
    bool has_spec() const { return mask == 0 || (mask & (1u << NETFEAT_SET_SPEC)) != 0; }
};

// Turns the options into a mask and windows. A set named twice sets the same bit twice and does no
// harm.
SetOptions set_options(const ParsedArgs& parsed) {
    SetOptions s;
    if (parsed.has("features")) {
        // The position in this array becomes the bit number, so the order has to agree with the
        // library's set numbers, NETFEAT_SET_SPEC among them. With the order here, spec,context
        // gives 1 | 4 = 5.
        static const char* const names[] = {"spec", "content", "context"};
        for (const std::string& name : comma_list(parsed.get("features"))) {
            unsigned bit = 0;
            for (unsigned i = 0; i < 3; ++i)
                if (name == names[i])
                    bit = 1u << i;
            if (bit == 0)
                throw UsageError("unknown feature set '" + name +
                                 "': use spec, content or context");
            s.mask |= bit;
        }
        // A value such as a lone comma names no set. Left at zero, the mask would be taken for the
        // option not being given and would quietly select spec.
        if (s.mask == 0)
            throw UsageError("option '--features' needs spec, content or context, comma-separated");
    }
    if (parsed.has("window"))
        for (const std::string& w : comma_list(parsed.get("window")))
            s.windows.push_back(duration_option("window", w));
    if (parsed.has("lateness"))
        s.lateness = duration_option("lateness", parsed.get("lateness"));
    // set_columns passes the lateness on only along with windows, so a --lateness given alone
    // needs the default windows, 60s and 1h, spelled out.
    if (parsed.has("lateness") && s.windows.empty())
        s.windows = {60, 3600};
    return s;
}

// Both commands build their passes here. The finding-columns passes hand in a default SetOptions,
// which limits them to the spec columns whatever the user chose.
ReadOptions read_options(const CommonOptions& common, Proto p, std::string label,
                         const SetOptions& sets) {
    ReadOptions o;
    o.feature_sets = sets.mask;
    o.windows = sets.windows;
    o.lateness = sets.lateness;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    // A mask with the bit of the one wanted protocol: dns has the value 2 in Proto, giving 4.
    o.protocols = 1u << static_cast<unsigned>(p);
    o.label = std::move(label);
    return o;
}

// The union of the columns of every batch's rows: for flow, every "state_"
// and "reason_" indicator of the input, named by the library itself.
std::vector<std::string> all_columns(Pass& pass, Proto p) {
    // The set merges names that recur from batch to batch and sorts them, so the result does not
    // depend on the order of events or on where batches end. Names are copied into it, as the
    // batch is only passed to the callback by reference.
    std::set<std::string> names;
    const int pi = static_cast<int>(p);
    pass.run([&](const netfeat_batch& batch) {
        const std::size_t n = netfeat_batch_columns(&batch, pi);
        for (std::size_t c = 0; c < n; ++c)
            names.emplace(column_name(batch, pi, c));
    });
    if (names.empty())  // no batch at all: the protocol's own columns
        return own_columns(p);
    return std::vector<std::string>(names.begin(), names.end());
}

// The columns of the sets other than spec: fixed by the sets and the
// context windows, whatever the events, so a reader given no events names
// them (one batch without rows).
std::vector<std::string> set_columns(const SetOptions& sets, Proto p) {
    // The spec bit is cleared because its columns come from elsewhere. The result is not zero:
    // with_set_columns calls this only when a set besides spec is chosen.
    const unsigned mask = sets.mask & ~(1u << NETFEAT_SET_SPEC);
    // The reader is owned here, so it is freed as well when one of the checks below throws.
    std::unique_ptr<netfeat_reader, void (*)(netfeat_reader*)> r(netfeat_reader_new(),
                                                                 netfeat_reader_free);
    if (r == nullptr)
        throw Fatal("out of memory");
    const int pi = static_cast<int>(p);
    // Fatal copies the message as it is constructed, before unwinding frees the reader the text
    // came from.
    auto check = [&](int status) {
        if (status != 0)
            throw Fatal(netfeat_reader_error(r.get()));
    };
    check(netfeat_reader_set_protocols(r.get(), 1u << static_cast<unsigned>(p)));
    check(netfeat_reader_set_feature_sets(r.get(), mask));
    if (!sets.windows.empty())
        check(netfeat_reader_set_context(r.get(), sets.windows.data(), sets.windows.size(),
                                         sets.lateness));
    // An empty JSON array, 2 being its length in bytes.
    check(netfeat_reader_add_events(r.get(), pi, "[]", 2, nullptr));
    std::vector<std::string> names;
    const netfeat_batch* batch = nullptr;
    int status;
    // A status of 1 means a batch was delivered. The loop ends on any other value, and the check
    // after it tells a normal end, 0, from a failure.
    while ((status = netfeat_reader_next(r.get(), &batch)) == 1)
        for (std::size_t c = 0; c < netfeat_batch_columns(batch, pi); ++c)
            names.emplace_back(column_name(*batch, pi, c));
    check(status);
    return names;
}

// `columns` (the spec columns, or none) with the other sets' columns, in
// byte order, as a batch orders them.
std::vector<std::string> with_set_columns(std::vector<std::string> columns, const SetOptions& sets,
                                          Proto p) {
    // With spec alone the list is returned in the order it came. Otherwise the set below re-sorts
    // it and merges equal names.
    if (sets.spec_only())
        return columns;
    const std::vector<std::string> more = set_columns(sets, p);
    std::set<std::string> names(columns.begin(), columns.end());
    names.insert(more.begin(), more.end());
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

// Adds up the skipped lines by cause. Two bad lines and one rejected event give "3 lines skipped:
// 2 bad lines, 1 event rejected by the library" and status 2. Timings are printed before the early
// return, so that a run without skips shows them too.
int finish(Reporter& reporter, const Counts& c) {
    if (timings_enabled())
        reporter.say(timings_line());
    if (c.skipped() == 0)
        return 0;
    std::string text;
    if (c.bad_lines > 0)
        text += plural(c.bad_lines, "bad line", "bad lines");
    if (c.failed_events > 0)
        text += (text.empty() ? "" : ", ") + plural(c.failed_events, "event", "events") +
                " rejected by the library";
    if (c.dns_without_object > 0)
        text += (text.empty() ? "" : ", ") +
                plural(c.dns_without_object, "dns event", "dns events") +
                " without a \"dns\" object";
    reporter.say(plural(c.skipped(), "line", "lines") + " skipped: " + text);
    return 2;
}

void print_stdout(const std::string& text) {
    Output out("-");
    out.write(text);
    out.commit();
}

int extract_command(const Args& args) {
    const ParsedArgs parsed = parse_args(args, {{"protocol", 'p', true},
                                                {"columns", 0, true},
                                                {"format", 0, true},
                                                {"features", 0, true},
                                                {"window", 0, true},
                                                {"lateness", 0, true},
                                                {"output", 'o', true}});
    // Handled before the other options are looked at, so that --help works without -p.
    if (parsed.has("help")) {
        print_stdout(kExtractHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const Proto proto = protocol_option(parsed, true);
    const SetOptions sets = set_options(parsed);
    const std::string format = parsed.get("format", "csv");
    if (format != "csv" && format != "jsonl")
        throw UsageError("unknown format '" + format + "': use csv or jsonl");
    Reporter reporter("netfeat extract", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib;
    const int pi = static_cast<int>(proto);

    // The columns, fixed for the whole run.
    const bool listed = parsed.has("columns");
    std::vector<std::string> columns;
    // Kept for the whole function, because the second pass is compared with it at the end. It
    // stays empty when the columns are known without reading the input.
    std::optional<Pass> first;
    // A list from --columns is used as it stands, in its own order and without adding columns for
    // --features. The other branch works the columns out.
    if (listed) {
        columns = read_column_file(parsed.get("columns"));
    } else {
        if (sets.has_spec() && proto == Proto::flow) {
            // A first pass finds every indicator column of the input; it
            // reads the spec columns alone, the only ones the events choose.
            inputs.make_rewindable();
            ReadOptions o = read_options(common, proto, "finding columns", SetOptions{});
            // The second pass reads the same lines and reports them; reporting here would show
            // each bad line twice. The final counts likewise come from the second pass alone.
            o.report = false;
            o.digest = true;
            first.emplace(inputs, reporter, lib, o);
            columns = all_columns(*first, proto);
            between_passes();
        } else if (sets.has_spec()) {
            // Protocols other than flow have no columns that depend on the events, so no first
            // pass is needed. Without spec the list stays empty until with_set_columns fills it.
            columns = own_columns(proto);
        }
        columns = with_set_columns(std::move(columns), sets, proto);
    }
    // The indicators the list holds: rows of another state or reason are
    // counted and reported.
    const std::set<std::string> listed_names(columns.begin(), columns.end());
    // compare() with a count takes what there is of a shorter name, so a name such as "state" is
    // simply unequal and nothing is read past its end.
    auto is_indicator = [](std::string_view name) {
        return name.compare(0, 6, "state_") == 0 || name.compare(0, 7, "reason_") == 0;
    };

    // Created only after the columns are settled, since the RowWriter writes its CSV header at
    // once and that needs the final list.
    Output out(parsed.get("output", "-"));
    RowWriter writer(out, format == "csv", columns);
    ReadOptions o = read_options(common, proto, "extracting", sets);
    o.digest = first.has_value();
    Pass pass(inputs, reporter, lib, o);
    std::uint64_t unseen_rows = 0;
    std::set<std::string> unseen;
    // One flag per row of the current batch, declared outside the callback so its memory is reused
    // between batches.
    std::vector<char> missing;
    pass.run([&](const netfeat_batch& batch) {
        const std::size_t rows = netfeat_batch_rows(&batch, pi);
        writer.map(batch, pi);
        writer.rows(rows);
        if (proto != Proto::flow)
            return;
        // Indicator columns of this batch that the list lacks.
        missing.assign(rows, 0);
        const std::size_t n = netfeat_batch_columns(&batch, pi);
        for (std::size_t c = 0; c < n; ++c) {
            const std::string name(column_name(batch, pi, c));
            if (!is_indicator(name) || listed_names.count(name) != 0)
                continue;
            // Indicators are read directly as 64-bit unsigned values, so the columns that
            // is_indicator accepts must have that type.
            const auto* set =
                static_cast<const std::uint64_t*>(netfeat_batch_column_data(&batch, pi, c));
            for (std::size_t k = 0; k < rows; ++k)
                if (set[k] != 0) {
                    // A flag and not a count: a row whose state and reason are both absent from
                    // the list sets it twice but adds one to unseen_rows.
                    missing[k] = 1;
                    // Only ten names are kept for the message, which bounds its length; the rows
                    // go on being counted.
                    if (unseen.size() < 10)
                        unseen.insert(name);
                }
        }
        for (char m : missing)
            unseen_rows += m != 0 ? 1 : 0;
    });
    // The order matters from here on: the buffered rows go to the output, the two passes are
    // compared, and only then is the output committed. If the comparison throws, commit is not
    // reached.
    writer.flush();
    if (first)
        pass.check_same_as(*first);
    out.commit();
    // This is a note only. Rows with dropped indicators were still written, so they do not count
    // as skipped and leave the exit status alone.
    if (unseen_rows > 0 && !reporter.quiet()) {
        std::string names;
        for (const std::string& n : unseen)
            names += (names.empty() ? "" : ", ") + printable(n, 60);
        reporter.say(plural(unseen_rows, "flow row", "flow rows") +
                     " had a state or reason the column list lacks (" + names +
                     (unseen.size() >= 10 ? ", ..." : "") + "); those indicators were dropped");
    }
    return finish(reporter, pass.counts());
}

int columns_command(const Args& args) {
    const ParsedArgs parsed = parse_args(args, {{"protocol", 'p', true},
                                                {"features", 0, true},
                                                {"window", 0, true},
                                                {"lateness", 0, true},
                                                {"output", 'o', true}});
    if (parsed.has("help")) {
        print_stdout(kColumnsHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const Proto proto = protocol_option(parsed, true);
    Reporter reporter("netfeat columns", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib;
    Output out(parsed.get("output", "-"));
    const SetOptions sets = set_options(parsed);
    // The pass reads the spec columns alone: the other sets' columns are the
    // same whatever the events.
    Pass pass(inputs, reporter, lib, read_options(common, proto, "finding columns", SetOptions{}));
    std::vector<std::string> columns = all_columns(pass, proto);
    // The input is read even when spec was not asked for, so bad lines are still reported and
    // reflected in the exit status; only the names it found are dropped.
    if (!sets.has_spec())
        columns.clear();
    columns = with_set_columns(std::move(columns), sets, proto);
    // dump() without an indent writes the array on a single line, and the newline after it
    // completes the text file.
    out.write(nlohmann::json(columns).dump());
    out.put('\n');
    out.commit();
    return finish(reporter, pass.counts());
}

}  // namespace nfcli
