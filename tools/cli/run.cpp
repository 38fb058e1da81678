// netfeat run: extract, score with the baseline detector, tag, summarise.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "baseline.h"
#include "commands.h"
#include "distinct.h"
#include "options.h"
#include "reading.h"
#include "summary_table.h"
#include "tempfile.h"

namespace nfcli {

// Reads the logs once, in batches, and turns them into a report of how many events of each
// protocol stand out and which stand out most. For each batch the callback scores the rows
// protocol by protocol, has the library tag them, sorts the tagged events back into input order
// and has the library summarise them. `scored` carries an event through these steps, its text
// being a view into a result held by `keep`, so both live until the next batch begins. Totals,
// addresses and the highest scores outlast the batches and fill the tables after the pass.
const char* const kRunHelp = R"(Usage: netfeat run [OPTIONS] [LOG...]

The whole road in one command: extracts the features of every flow, http,
dns and tls event, scores every row with a built-in baseline detector, tags
the events with libnetfeat, summarises them, and prints a table per protocol
(events, anomalies, their share, distinct source addresses) followed by the
most anomalous events.

The baseline detector is a yardstick, not a product: within each batch and
protocol it maps every feature x to y = log(1 + x) and computes the robust
z-score z = (y - median) / (1.4826 * MAD), MAD being the median absolute
deviation from the median (never taken below 1.2533 times the mean absolute
deviation, so that features with clustered values do not flag a whole
cluster). An event is an anomaly (label -1) when |z| of any of its features
exceeds the threshold. A protocol with fewer than 10 events in a batch is
not judged. For a real detector use 'netfeat extract', then 'netfeat tag'.

Options:
      --threshold T  the |z| above which an event is an anomaly (default 6)
      --tagged OUT   also write the scored events, tagged, as NDJSON to OUT
      --top N        how many of the most anomalous events to list (default 5)
  -o, --output OUT   write the tables to OUT instead of the standard output
      --batch-size N events per batch, all protocols together (default 10000)
      --batch-bytes N, --max-line N, --strict, -q/--quiet, --timings, -h/--help
                     as for 'netfeat extract'

Exit status: 0 done, 1 error, 2 done but lines or events were skipped.
)";

namespace {

// Owns its strings, since it outlives the batch it came from, whose memory and result texts are
// gone or reused by the time the list is printed.
struct Notable {
    double score;
    std::uint64_t order;  // input order, to break ties
    Proto proto;
    std::string where;
    std::string feature;
    std::string value;
};

}  // namespace

int run_command(const Args& args) {
    const ParsedArgs parsed = parse_args(
        args,
        {{"threshold", 0, true}, {"tagged", 0, true}, {"top", 0, true}, {"output", 'o', true}});
    if (parsed.has("help")) {
        print_stdout(kRunHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    const double threshold = number_option(parsed, "threshold", 6.0);
    // Written as a negated comparison so that NaN, for which every such comparison is false, is
    // refused as well as zero and negative numbers.
    if (!(threshold > 0))
        throw UsageError("option '--threshold' needs a number above 0");
    const double top_value = number_option(parsed, "top", 5.0);
    // After this check the conversion to std::size_t below is exact. 2.5 fails because its floor
    // is 2, and NaN fails because it differs even from itself.
    if (top_value < 0 || top_value > 1000 || top_value != std::floor(top_value))
        throw UsageError("option '--top' needs a whole number from 0 to 1000");
    const auto top = static_cast<std::size_t>(top_value);
    Reporter reporter("netfeat run", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib;
    Output out(parsed.get("output", "-"));
    std::optional<Output> tagged_out;
    if (parsed.has("tagged"))
        tagged_out.emplace(parsed.get("tagged"));

    ReadOptions o;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    o.protocols = 0xF;
    o.fields = {"src_ip"};
    o.keep_events = true;  // handed on to the scoring and tagging calls
    o.label = "scoring";
    Pass pass(inputs, reporter, lib, o);
    SummaryTotals totals;
    // Each source address, with one bit per protocol it was seen in.
    DistinctCounter sources;
    std::vector<Notable> notable;  // the `top` highest scores, best first
    std::uint64_t seen = 0;

    // One scored row of a batch.
    struct Scored {
        Proto proto;
        std::size_t row;
        std::uint32_t input;
        std::uint64_t line;
        double score;
        bool anomaly;
        std::size_t feature;  // of the highest |z|
        // Stays empty when the library did not tag the event, which is how such rows are left out
        // later.
        std::string_view tagged;
    };
    std::vector<Scored> scored;
    std::vector<Result> keep;  // owners of the tagged texts
    std::vector<double> values;
    std::vector<std::string_view> events;
    // Kept from batch to batch, so that their memory is reused.
    std::vector<std::size_t> which;
    std::vector<Scored*> order;
    std::vector<ProtocolEvent> tagged;

    pass.run([&](const netfeat_batch& batch) {
        scored.clear();
        keep.clear();
        for (int pi = 0; pi < kProtocols; ++pi) {
            const auto p = static_cast<Proto>(pi);
            const std::size_t rows = netfeat_batch_rows(&batch, pi);
            if (rows == 0)
                continue;
            const std::size_t features = netfeat_batch_columns(&batch, pi);
            // The rows' numbers, row after row.
            values.resize(rows * features);
            // Turns the batch's columns into rows: with 3 features, column 1 of row 2 lands at 2 *
            // 3 + 1 = 7.
            for (std::size_t c = 0; c < features; ++c)
                for (std::size_t k = 0; k < rows; ++k)
                    values[k * features + c] = value_of(batch, pi, c, k);
            const Scores s = baseline_scores(values, rows, features);
            const std::uint32_t* inputs_of = netfeat_batch_row_inputs(&batch, pi);
            const std::uint64_t* lines_of = netfeat_batch_row_lines(&batch, pi);
            // Rows of all protocols share `scored`, so row k of this protocol sits at first + k.
            // If an earlier protocol added 3 rows, `first` is 3 and row 1 is scored[4].
            const std::size_t first = scored.size();
            which.resize(rows);
            for (std::size_t k = 0; k < rows; ++k) {
                // Starts with every row; call_dropping_failures() removes the rows that the
                // library rejects, so afterwards `which` lists the tagged ones.
                which[k] = k;
                // The label is fixed here with a strict comparison: at the default threshold a
                // score of exactly 6 is normal, 6.1 an anomaly. Without features there is no
                // highest one, and index 0 is a filler that the listing below does not look up.
                scored.push_back({p,
                                  k,
                                  inputs_of[k],
                                  lines_of[k],
                                  s.score[k],
                                  s.score[k] > threshold,
                                  features > 0 ? s.feature[k] : 0,
                                  {}});
            }
            // Tag the scored events.
            Result t = call_dropping_failures(
                lib, tag_anomalies_json, which,
                [&](const std::vector<std::size_t>& subset, CallTexts& c) {
                    tag_texts(
                        subset, [&](std::size_t k) { return event_of(batch, pi, k); },
                        [&](std::size_t k) {
                            return std::string_view(scored[first + k].anomaly ? "-1" : "1");
                        },
                        c, netfeat_batch_events(&batch, pi, nullptr), rows);
                },
                [&](std::size_t k, const std::string& reason) {
                    pass.event_failed(inputs_of[k], lines_of[k], reason);
                });
            // The rows of this protocol keep an empty `tagged` and so drop out of the summary, the
            // tagged output and the list; the other protocols go on.
            if (t.status != 0)
                continue;
            split_array(t.text(), events);
            if (events.size() != which.size())
                throw Fatal("tag_anomalies_json() returned a different number of events");
            // events[j] belongs to row which[j], not to row j: if row 1 of 4 was rejected, `which`
            // is {0, 2, 3} and events[1] goes to row 2.
            for (std::size_t j = 0; j < which.size(); ++j)
                scored[first + which[j]].tagged = events[j];
            keep.push_back(std::move(t));
        }
        // The tagged events, in input order, summarised by the library.
        order.clear();
        // Pointers into `scored` are taken only now that it has stopped growing; a later push_back
        // could move its elements.
        for (Scored& e : scored)
            if (!e.tagged.empty())
                order.push_back(&e);
        std::sort(order.begin(), order.end(), [](const Scored* a, const Scored* b) {
            return line_order(a->input, a->line) < line_order(b->input, b->line);
        });
        tagged.clear();
        which.clear();
        for (const Scored* e : order) {
            which.push_back(tagged.size());
            tagged.push_back({e->proto, e->tagged});
        }
        summarise(
            lib, tagged, which,
            [&](std::size_t k, const std::string& reason) {
                pass.event_failed(order[k]->input, order[k]->line, reason);
            },
            totals);

        // Runs over the events `which` still holds, so one that the summary rejected is not
        // written, counted for its address or listed.
        for (std::size_t k : which) {
            const Scored& e = *order[k];
            const int pi = static_cast<int>(e.proto);
            bool present = false;
            const std::string_view ip = field_of(batch, pi, 0, e.row, &present);
            if (present)
                sources.add(ip, 1u << pi);
            ++seen;
            if (tagged_out) {
                tagged_out->write(e.tagged);
                tagged_out->put('\n');
            }
            // The test of `top` also guards the next one: with a top of 0 the empty list would
            // count as full and back() would have no element to read.
            if (!e.anomaly || top == 0)
                continue;
            // With a top of 2 and a list of 9.0 and 7.0, another 7.0 is passed over while an 8.0
            // goes on. Of equal scores the earlier one stays.
            if (notable.size() == top && e.score <= notable.back().score)
                continue;
            std::string value;
            std::string feature;
            if (netfeat_batch_columns(&batch, pi) > 0) {
                append_value(value, batch, pi, e.feature, e.row);
                feature = printable(column_name(batch, pi, e.feature), 40);
            }
            Notable item{e.score, seen, e.proto, printable(pass.where(e.input, e.line), 80),
                         feature, value};
            // The list is kept in falling order, hence the reversed comparison. upper_bound gives
            // the place after equal scores, so ties stay in input order.
            const auto at = std::upper_bound(
                notable.begin(), notable.end(), item,
                [](const Notable& a, const Notable& b) { return a.score > b.score; });
            notable.insert(at, std::move(item));
            if (notable.size() > top)
                notable.pop_back();
        }
    });
    if (tagged_out)
        tagged_out->commit();

    char head[160];
    std::snprintf(head, sizeof head,
                  "baseline detector: robust z-score of log(1 + feature) per batch and protocol, "
                  "anomaly where |z| > %g\n\n",
                  threshold);
    const DistinctCounter::Totals sources_of = sources.finish();
    Table table({"protocol", "events", "anomalies", "share", "source addresses"});
    std::uint64_t all = 0, all_anomalies = 0;
    for (int p = 0; p < kProtocols; ++p) {
        table.add({proto_name(static_cast<Proto>(p)), std::to_string(totals.events[p]),
                   std::to_string(totals.anomalies[p]),
                   percent(totals.anomalies[p], totals.events[p]),
                   std::to_string(sources_of.per_group[p])});
        all += totals.events[p];
        all_anomalies += totals.anomalies[p];
    }
    // The address count of this row is not the sum of the rows above: an address seen in both flow
    // and dns events counts in each of their rows but once here.
    table.add({"all", std::to_string(all), std::to_string(all_anomalies),
               percent(all_anomalies, all), std::to_string(sources_of.all)});
    std::string text = head + table.text();
    const Counts& c = pass.counts();
    if (c.ignored > 0)
        text += "(" + plural(c.ignored, "event", "events") + " of other types not scored)\n";
    // A top of 0 leaves the section out entirely, while an empty list with a larger top says that
    // nothing exceeded the threshold.
    if (top > 0) {
        if (notable.empty()) {
            text += "\nno event exceeded the threshold\n";
        } else {
            text += "\nmost anomalous events:\n";
            Table list({"|z|", "protocol", "event", "feature", "value"}, "rlllr");
            for (const Notable& item : notable) {
                char z[32];
                std::snprintf(z, sizeof z, "%.1f", item.score);
                list.add({z, proto_name(item.proto), item.where, item.feature, item.value});
            }
            text += list.text("  ");
        }
    }
    out.write(text);
    out.commit();
    return finish(reporter, pass.counts());
}

}  // namespace nfcli
