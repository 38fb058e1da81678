// netfeat extract and netfeat columns.
#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "extraction.h"
#include "options.h"
#include "tempfile.h"
#include "timing.h"

namespace nfcli {

const char* const kExtractHelp = R"(Usage: netfeat extract -p PROTOCOL [OPTIONS] [LOG...]

Writes one feature row per event of PROTOCOL (flow, http, dns or tls) found
in the logs: the rows of libnetfeat's extractor for that protocol.

Options:
  -p, --protocol P   flow, http, dns or tls (required)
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
      --batch-size N, --batch-bytes N, --max-line N, --strict, -q/--quiet,
      --timings, -h/--help
                     as for 'netfeat extract'

Exit status: 0 done, 1 error, 2 done but lines were skipped.
)";

namespace {

bool needs_quotes(const std::string& cell) {
    if (cell.empty())
        return false;
    if (cell.front() == ' ' || cell.back() == ' ')
        return true;
    return cell.find_first_of(",\"\r\n") != std::string::npos;
}

std::string csv_cell(const std::string& name) {
    // A name with control bytes (from a column file, or a flow state or
    // reason of the log) is written with the JSON escapes the library's
    // rows give it, never raw.
    bool control = false;
    for (char c : name)
        control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    const std::string cell = control ? written_name(name) : name;
    if (!needs_quotes(cell))
        return cell;
    std::string q = "\"";
    for (char c : cell) {
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

// Writes rows as CSV (columns in the given order) or as JSON lines.
class RowWriter {
  public:
    RowWriter(Output& out, bool csv, const std::vector<std::string>& columns)
        : out_(out), csv_(csv) {
        // The library writes members in byte order of their names.
        std::vector<std::size_t> order(columns.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
        source_.resize(columns.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            names_.push_back(written_name(columns[order[k]]));
            source_[order[k]] = k;
        }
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
    }

    // The member names every row must have, as the library writes them.
    const std::vector<std::string>& names() const { return names_; }

    void row(const RowTable& rows, std::size_t k) {
        if (!csv_) {
            out_.write(rows.text[k]);
            out_.put('\n');
            return;
        }
        // The row's text is at least as long as its values and commas.
        const std::string_view text = rows.text[k];
        if (line_.size() < text.size() + 1)
            line_.resize(text.size() + 1);
        char* p = line_.data();
        for (std::size_t i = 0; i < source_.size(); ++i) {
            const std::string_view v = rows.value(k, source_[i]);
            for (char c : v)
                *p++ = c;
            *p++ = ',';
        }
        if (p == line_.data())
            *p++ = ',';
        p[-1] = '\n';
        out_.write(std::string_view(line_.data(), static_cast<std::size_t>(p - line_.data())));
    }

  private:
    Output& out_;
    bool csv_;
    std::vector<std::string> names_;   // in row order
    std::vector<std::size_t> source_;  // per CSV column: its place in a row
    std::string line_;
};

Take take_for(Proto p) {
    switch (p) {
        case Proto::flow:
            return Take::flow;
        case Proto::http:
            return Take::http;
        case Proto::dns:
            return Take::dns;
        default:
            return Take::tls;
    }
}

PassOptions pass_options(const CommonOptions& common, Proto p, std::string label) {
    PassOptions o;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    o.take = take_for(p);
    o.dns_needs_object = p == Proto::dns;
    o.label = std::move(label);
    return o;
}

}  // namespace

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
                                                {"output", 'o', true}});
    if (parsed.has("help")) {
        print_stdout(kExtractHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const Proto proto = protocol_option(parsed, true);
    const std::string format = parsed.get("format", "csv");
    if (format != "csv" && format != "jsonl")
        throw UsageError("unknown format '" + format + "': use csv or jsonl");
    Reporter reporter("netfeat extract", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib(reporter);

    // The columns, fixed for the whole run.
    const bool listed = parsed.has("columns");
    std::vector<std::string> columns;
    ReadExtent limits;
    bool limited = false;
    if (listed) {
        columns = read_column_file(parsed.get("columns"));
    } else if (proto == Proto::flow) {
        inputs.make_rewindable();
        PassOptions o = pass_options(common, proto, "finding columns");
        o.report = false;
        o.flow_texts = true;
        o.checksum = true;
        Pass first(inputs, reporter, o);
        std::set<std::string> states, reasons;
        first.run([&](Batch& batch) {
            for (const Event& e : batch.events) {
                if (!e.state.empty())
                    states.insert(e.state);
                if (!e.reason.empty())
                    reasons.insert(e.reason);
            }
        });
        between_passes();
        limits = first.extent();
        limited = true;
        columns = library_columns(lib, proto, states, reasons);
    } else {
        columns = library_columns(lib, proto, {}, {});
    }
    const std::string columns_text = nlohmann::json(columns).dump();
    // The protocol's own fixed columns need no list; flow's do, so that
    // every batch has the indicators of the whole input.
    const std::string* columns_arg = (listed || proto == Proto::flow) ? &columns_text : nullptr;
    // The state and reason texts whose indicator the list holds.
    std::unordered_set<std::string> listed_states, listed_reasons;
    for (const std::string& c : columns) {
        if (c.compare(0, 6, "state_") == 0)
            listed_states.insert(c.substr(6));
        else if (c.compare(0, 7, "reason_") == 0)
            listed_reasons.insert(c.substr(7));
    }

    Output out(parsed.get("output", "-"));
    RowWriter writer(out, format == "csv", columns);
    PassOptions o = pass_options(common, proto, "extracting");
    o.flow_texts = listed && proto == Proto::flow;
    o.limits = limited ? &limits : nullptr;
    Pass pass(inputs, reporter, o);
    std::uint64_t unseen_rows = 0;
    std::set<std::string> unseen;
    std::vector<std::size_t> which;
    RowTable rows;
    rows.names = writer.names();
    pass.run([&](Batch& batch) {
        which.resize(batch.events.size());
        std::iota(which.begin(), which.end(), std::size_t{0});
        const Result r =
            extract_rows(lib, proto, batch, which, columns_arg, rows,
                         [&](std::size_t i, const std::string& reason) {
                             report_failed_event(reporter, pass.counts(), common.strict,
                                                 batch.events[i], pass.where(batch.events[i]),
                                                 batch.raw(batch.events[i]), reason);
                         });
        for (std::size_t k = 0; k < rows.rows(); ++k) {
            writer.row(rows, k);
            if (!o.flow_texts)
                continue;
            const Event& e = batch.events[which[k]];
            bool missing = false;
            if (!e.state.empty() && listed_states.count(e.state) == 0) {
                missing = true;
                if (unseen.size() < 10)
                    unseen.insert("state_" + e.state);
            }
            if (!e.reason.empty() && listed_reasons.count(e.reason) == 0) {
                missing = true;
                if (unseen.size() < 10)
                    unseen.insert("reason_" + e.reason);
            }
            unseen_rows += missing ? 1 : 0;
        }
    });
    out.commit();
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
    const ParsedArgs parsed = parse_args(args, {{"protocol", 'p', true}, {"output", 'o', true}});
    if (parsed.has("help")) {
        print_stdout(kColumnsHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const Proto proto = protocol_option(parsed, true);
    Reporter reporter("netfeat columns", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib(reporter);
    Output out(parsed.get("output", "-"));
    PassOptions o = pass_options(common, proto, "finding columns");
    o.flow_texts = proto == Proto::flow;
    Pass pass(inputs, reporter, o);
    std::set<std::string> states, reasons;
    pass.run([&](Batch& batch) {
        for (const Event& e : batch.events) {
            if (!e.state.empty())
                states.insert(e.state);
            if (!e.reason.empty())
                reasons.insert(e.reason);
        }
    });
    out.write(nlohmann::json(library_columns(lib, proto, states, reasons)).dump());
    out.put('\n');
    out.commit();
    return finish(reporter, pass.counts());
}

}  // namespace nfcli
