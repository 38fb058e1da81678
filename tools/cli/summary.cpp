// netfeat summary: totals and anomalies of tagged logs.
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "distinct.h"
#include "options.h"
#include "reading.h"
#include "summary_table.h"
#include "tempfile.h"

namespace nfcli {

// Adds up the event and anomaly counts of tagged logs and prints them as a table or as JSON. The
// command collects the events of the four protocols as text, batch by batch; summarise() packs
// them into one object for the library and add_summary_row() adds the returned counts to the
// totals. Distinct addresses cannot be added up like that, so the command feeds them to a counter
// of its own, after summarise() has removed rejected events. summarise(), percent() and Table,
// whose layout code ends the file, also serve the run command.
const char* const kSummaryHelp = R"(Usage: netfeat summary [OPTIONS] [TAGGED_LOG...]

Summarises tagged logs (as written by 'netfeat tag' or 'netfeat run
--tagged') with libnetfeat's batch summary, added up over the whole input:
per protocol the number of events and of anomalies (events whose "anomaly"
member is true), and the number of distinct source addresses ("src_ip") of
the flow events.

Options:
      --format F     table (default): a small aligned table;
                     json: one JSON object with the library's member names
                     (count_<protocol>_total, count_<protocol>_anomalies,
                     unique_src_ips)
  -o, --output OUT   write to OUT instead of the standard output
      --batch-size N, --batch-bytes N, --max-line N, --strict, -q/--quiet,
      --timings, -h/--help
                     as for 'netfeat extract'

Exit status: 0 done, 1 error, 2 done but lines or events were skipped.
)";

namespace {

// The batch object of the library's summary: one list per protocol,
// {"flow":[...],"http":[...],"dns":[...],"tls":[...]}.
void append_batch(std::string& out, const std::vector<ProtocolEvent>& events,
                  const std::vector<std::size_t>& which) {
    static const Proto order[] = {Proto::flow, Proto::http, Proto::dns, Proto::tls};
    out += '{';
    for (Proto p : order) {
        // flow comes first, so each later protocol puts a comma before its key. A protocol without
        // events still gets its empty list: flow events a and b with a dns event c give
        // {"flow":[a,b],"http":[],"dns":[c],"tls":[]}.
        if (p != Proto::flow)
            out += ',';
        out += '"';
        out += proto_name(p);
        out += "\":[";
        bool first = true;
        for (std::size_t i : which) {
            if (events[i].proto != p)
                continue;
            if (!first)
                out += ',';
            first = false;
            out.append(events[i].text);
        }
        out += ']';
    }
    out += '}';
}

}  // namespace

void add_summary_row(const Result& r, SummaryTotals& totals) {
    const nlohmann::json rows = nlohmann::json::parse(r.text());
    // Only the first row is read, as one call carries one batch object; at() throws if the list is
    // empty.
    const nlohmann::json& row = rows.at(0);
    for (int p = 0; p < kProtocols; ++p) {
        const std::string name = proto_name(static_cast<Proto>(p));
        // A count that the row lacks adds 0 instead of throwing.
        totals.events[p] += row.value("count_" + name + "_total", std::uint64_t{0});
        totals.anomalies[p] += row.value("count_" + name + "_anomalies", std::uint64_t{0});
    }
}

void summarise(Library& lib, const std::vector<ProtocolEvent>& events,
               std::vector<std::size_t>& which,
               const std::function<void(std::size_t, const std::string&)>& on_failure,
               SummaryTotals& totals) {
    const Result r = call_dropping_failures(
        lib, extract_meta_features_json, which,
        [&](const std::vector<std::size_t>& subset, CallTexts& t) {
            append_batch(t.first, events, subset);
        },
        on_failure);
    // When the call as a whole failed there is no row to read, and the totals stay as they were.
    if (r.status == 0)
        add_summary_row(r, totals);
}

// An empty whole gives 0.00% instead of a division by zero; 3 of 8 gives 37.50%.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.2f%%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

int summary_command(const Args& args) {
    const ParsedArgs parsed = parse_args(args, {{"format", 0, true}, {"output", 'o', true}});
    if (parsed.has("help")) {
        print_stdout(kSummaryHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const std::string format = parsed.get("format", "table");
    if (format != "table" && format != "json")
        throw UsageError("unknown format '" + format + "': use table or json");
    Reporter reporter("netfeat summary", common.quiet);
    InputSet inputs(parsed.positional);
    Output out(parsed.get("output", "-"));
    Library lib;
    // Every event of the tagged logs counts, whatever the extractors would
    // make of it: none is routed to them, each is kept with its type.
    ReadOptions o;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    o.keep_unrouted = true;
    o.fields = {"src_ip"};
    o.label = "summarising";
    Pass pass(inputs, reporter, lib, o);
    SummaryTotals totals;
    DistinctCounter sources;
    std::vector<ProtocolEvent> events;
    // `which` holds indices into `events`, and row[k] is the batch row of events[k]. The two
    // differ once a row is skipped: a flow, an alert and a dns event give which = {0, 1} but row =
    // {0, 2}.
    std::vector<std::size_t> which, row;
    pass.run([&](const netfeat_batch& batch) {
        events.clear();
        which.clear();
        row.clear();
        const std::size_t n = netfeat_batch_rows(&batch, NETFEAT_UNROUTED);
        for (std::size_t i = 0; i < n; ++i) {
            // The whole type: "flow\u0000x" is no flow.
            const Proto p =
                proto_from_name(std::string_view(netfeat_batch_unrouted_type(&batch, i),
                                                 netfeat_batch_unrouted_type_length(&batch, i)));
            // Events of other types have no list in the batch object, so they are left out without
            // being reported as failures.
            if (p == Proto::other)
                continue;
            which.push_back(events.size());
            row.push_back(i);
            events.push_back({p, line_of(batch, NETFEAT_UNROUTED, i)});
        }
        const std::uint32_t* inputs_of = netfeat_batch_row_inputs(&batch, NETFEAT_UNROUTED);
        const std::uint64_t* lines_of = netfeat_batch_row_lines(&batch, NETFEAT_UNROUTED);
        summarise(
            lib, events, which,
            [&](std::size_t k, const std::string& reason) {
                pass.event_failed(inputs_of[row[k]], lines_of[row[k]], reason);
            },
            totals);
        // The library counts distinct addresses per call; across batches
        // the command counts them itself.
        for (std::size_t k : which) {
            if (events[k].proto != Proto::flow)
                continue;
            bool present = false;
            const std::string_view ip = field_of(batch, NETFEAT_UNROUTED, 0, row[k], &present);
            // An absent src_ip is not counted as an empty address. The command needs one group
            // only, so the mask is always 1.
            if (present)
                sources.add(ip, 1);
        }
    });

    const std::uint64_t distinct_sources = sources.finish().all;
    if (format == "json") {
        // nlohmann::json sorts the members by name, so the order of the assignments does not show
        // in the output. Protocols without events are written with zeros.
        nlohmann::json row = nlohmann::json::object();
        for (int p = 0; p < kProtocols; ++p) {
            const std::string name = proto_name(static_cast<Proto>(p));
            row["count_" + name + "_total"] = totals.events[p];
            row["count_" + name + "_anomalies"] = totals.anomalies[p];
        }
        row["unique_src_ips"] = distinct_sources;
        out.write(row.dump() + "\n");
    } else {
        Table table({"protocol", "events", "anomalies", "share"});
        std::uint64_t all = 0, all_anomalies = 0;
        for (int p = 0; p < kProtocols; ++p) {
            table.add({proto_name(static_cast<Proto>(p)), std::to_string(totals.events[p]),
                       std::to_string(totals.anomalies[p]),
                       percent(totals.anomalies[p], totals.events[p])});
            all += totals.events[p];
            all_anomalies += totals.anomalies[p];
        }
        // The share is worked out from the sums, not from the shares above: 1 of 10 and 0 of 90
        // give 1.00%, not the mean of 5.00%.
        table.add({"all", std::to_string(all), std::to_string(all_anomalies),
                   percent(all_anomalies, all)});
        out.write(table.text() + "\ndistinct source addresses of flow events: " +
                  std::to_string(distinct_sources) + "\n");
    }
    out.commit();
    return finish(reporter, pass.counts());
}

}  // namespace nfcli

namespace nfcli {

// Takes two passes over the rows, since no line can be laid out before the widest cell of each
// column is known. The header is simply the first row.
std::string Table::text(const std::string& indent) const {
    std::vector<std::size_t> width;
    for (const auto& row : rows_) {
        if (width.size() < row.size())
            width.resize(row.size(), 0);
        for (std::size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows_) {
        std::string line = indent;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Cannot underflow, because the width is the largest size in this column. In a column
            // 9 wide, "flow" gets 5 spaces.
            const std::string pad(width[c] - row[c].size(), ' ');
            if (c > 0)
                line += "  ";
            // Columns beyond the end of `align_` fall back to the default. With "rlllr" column 0
            // goes right and column 3 left; with an empty string only column 0 goes left.
            const bool left = c < align_.size() ? align_[c] == 'l' : c == 0;
            line += left ? row[c] + pad : pad + row[c];
        }
        // Removes the padding left by a left-aligned last column or by empty cells at the end.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace nfcli
