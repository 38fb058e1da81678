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
#include "extraction.h"
#include "options.h"
#include "summary_table.h"
#include "tempfile.h"

namespace nfcli {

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

struct Notable {
    double score;
    std::uint64_t order;  // input order, to break ties
    Proto proto;
    std::string where;
    std::string feature;
    std::string value;
};

std::string name_text(std::string_view written) {
    // Names come as the library writes them, JSON escapes included: the
    // table shows the name itself, made safe for a terminal.
    try {
        const auto name = nlohmann::json::parse("\"" + std::string(written) + "\"");
        return printable(name.get<std::string>(), 40);
    } catch (const nlohmann::json::exception&) {
        return printable(written, 40);
    }
}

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
    if (!(threshold > 0))
        throw UsageError("option '--threshold' needs a number above 0");
    const double top_value = number_option(parsed, "top", 5.0);
    if (top_value < 0 || top_value > 1000 || top_value != std::floor(top_value))
        throw UsageError("option '--top' needs a whole number from 0 to 1000");
    const auto top = static_cast<std::size_t>(top_value);
    Reporter reporter("netfeat run", common.quiet);
    InputSet inputs(parsed.positional);
    Library lib(reporter);
    Output out(parsed.get("output", "-"));
    std::optional<Output> tagged_out;
    if (parsed.has("tagged"))
        tagged_out.emplace(parsed.get("tagged"));

    PassOptions o;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    o.take = Take::all_protocols;
    o.by_protocol = true;
    o.dns_needs_object = true;
    o.label = "scoring";
    Pass pass(inputs, reporter, o);
    SummaryTotals totals;
    // Each source address, with one bit per protocol it was seen in.
    std::unordered_map<std::string, unsigned> sources;
    std::vector<Notable> notable;  // the `top` highest scores, best first
    std::uint64_t seen = 0;

    auto on_failure = [&](const Batch& batch) {
        return [&reporter, &pass, &common, &batch](std::size_t i, const std::string& reason) {
            report_failed_event(reporter, pass.counts(), common.strict, batch.events[i],
                                pass.where(batch.events[i]), batch.raw(batch.events[i]), reason);
        };
    };

    pass.run([&](Batch& batch) {
        const std::size_t n = batch.events.size();
        std::vector<std::string> labels(n);
        std::vector<double> score(n, 0.0);
        std::vector<std::string> feature(n), value(n);
        std::vector<std::string_view> tagged_text(n);
        std::vector<Result> keep;  // owners of tagged_text
        RowTable rows;

        for (int pi = 0; pi < kProtocols; ++pi) {
            const auto p = static_cast<Proto>(pi);
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < n; ++i)
                if (batch.events[i].proto == p)
                    which.push_back(i);
            if (which.empty())
                continue;
            rows.names.clear();  // the columns of this protocol and batch
            const Result r = extract_rows(lib, p, batch, which, nullptr, rows, on_failure(batch));
            if (r.status != 0)
                continue;
            // The rows' numbers, row after row.
            const std::size_t features = rows.names.size();
            std::vector<double> values(rows.values.size());
            for (std::size_t k = 0; k < values.size(); ++k) {
                const std::string cell(rows.values[k]);
                values[k] = std::strtod(cell.c_str(), nullptr);
            }
            const Scores s = baseline_scores(values, rows.rows(), features);
            for (std::size_t k = 0; k < rows.rows(); ++k) {
                const std::size_t i = which[k];
                score[i] = s.score[k];
                labels[i] = s.score[k] > threshold ? "-1" : "1";
                if (features > 0 && s.score[k] > threshold) {
                    feature[i] = name_text(rows.names[s.feature[k]]);
                    value[i] = std::string(rows.value(k, s.feature[k]));
                }
            }
            // Tag the scored events.
            Result t = call_skipping_failures(
                lib, tag_anomalies_json, batch,
                [&](const std::vector<std::size_t>& subset) {
                    CallTexts c = event_array(batch, subset);
                    std::string l = "[";
                    for (std::size_t i : subset) {
                        if (l.size() > 1)
                            l += ',';
                        l += labels[i];
                    }
                    c.second = l + "]";
                    return c;
                },
                which, on_failure(batch));
            if (t.status != 0)
                continue;
            std::vector<std::string_view> events;
            split_array(t.text(), events);
            if (events.size() != which.size())
                throw Fatal("tag_anomalies_json() returned a different number of events");
            for (std::size_t k = 0; k < which.size(); ++k)
                tagged_text[which[k]] = events[k];
            keep.push_back(std::move(t));
        }

        // The tagged events, in input order, summarised by the library.
        Batch tagged(true);
        for (std::size_t i = 0; i < n; ++i)
            if (!tagged_text[i].empty())
                tagged.add(batch.events[i], tagged_text[i]);
        std::vector<std::size_t> origin;  // batch index of each tagged event
        for (std::size_t i = 0; i < n; ++i)
            if (!tagged_text[i].empty())
                origin.push_back(i);
        std::vector<std::size_t> which(tagged.events.size());
        for (std::size_t k = 0; k < which.size(); ++k)
            which[k] = k;
        summarise(lib, tagged, which, on_failure(tagged), totals);

        for (std::size_t k : which) {
            const Event& e = tagged.events[k];
            const std::size_t i = origin[k];
            const int pi = static_cast<int>(e.proto);
            if (e.has_src_ip) {
                sources[e.src_ip] |= 1u << pi;
            }
            ++seen;
            if (tagged_out) {
                tagged_out->write(tagged.raw(e));
                tagged_out->put('\n');
            }
            if (labels[i] != "-1" || top == 0)
                continue;
            if (notable.size() == top && score[i] <= notable.back().score)
                continue;
            Notable item{score[i],   seen,    e.proto, printable(pass.where(e), 80),
                         feature[i], value[i]};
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
    std::array<std::size_t, kProtocols> sources_of{};
    for (const auto& [address, protocols] : sources)
        for (int p = 0; p < kProtocols; ++p)
            sources_of[p] += (protocols >> p) & 1u;
    Table table({"protocol", "events", "anomalies", "share", "source addresses"});
    std::uint64_t all = 0, all_anomalies = 0;
    for (int p = 0; p < kProtocols; ++p) {
        table.add({proto_name(static_cast<Proto>(p)), std::to_string(totals.events[p]),
                   std::to_string(totals.anomalies[p]),
                   percent(totals.anomalies[p], totals.events[p]), std::to_string(sources_of[p])});
        all += totals.events[p];
        all_anomalies += totals.anomalies[p];
    }
    table.add({"all", std::to_string(all), std::to_string(all_anomalies),
               percent(all_anomalies, all), std::to_string(sources.size())});
    std::string text = head + table.text();
    const Counts& c = pass.counts();
    if (c.ignored > 0)
        text += "(" + plural(c.ignored, "event", "events") + " of other types not scored)\n";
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
