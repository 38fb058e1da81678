// netfeat-bench --tool: what the netfeat command costs. Each command runs on
// generated logs with --timings (the process's CPU time and the elapsed
// time); `extract -p P --columns F` on P's own log is set against P's export
// on the same events, in MB of log per CPU second.
#include "tool_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "generator.h"
#include "reader_cost.h"

namespace fs = std::filesystem;

namespace netfeat_bench {

namespace {

// Wraps text as one single-quoted shell word. A quote inside closes the word, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened gives an empty string, which run_once() then rejects for lack of a
// timings line.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a generated log; returns its number of events.
std::uint64_t write_log(const fs::path& path, const std::vector<netfeat_gen::Protocol>& protocols,
                        const ToolSettings& s) {
    netfeat_gen::Options o;
    o.seed = s.seed;
    o.unusual = s.unusual;
    o.bytes = static_cast<std::uint64_t>(s.size_mb * 1e6);
    o.protocols = protocols;
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t events = netfeat_gen::generate(
        o, [&](std::string_view piece) { out.write(piece.data(), std::streamsize(piece.size())); });
    // Errors while opening or writing stay set in the stream, so the callback needs no check of
    // its own.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return events;
}

// Seconds from one run: CPU time split between library and tool, then wall time. NAN marks a
// figure not yet parsed.
struct Timing {
    double lib = NAN, tool = NAN, elapsed = NAN;
};

// The figures of the line "timings: C s of CPU: L s in libnetfeat (N calls),
// T s in the tool (...); E s elapsed".
bool parse_timings(const std::string& err, Timing& t) {
    // The marker searches all start here, so earlier messages on stderr cannot supply a figure.
    const std::size_t at = err.find("timings: ");
    if (at == std::string::npos)
        return false;
    // Finds the marker's first occurrence and lets strtod read up to the first character that is
    // not part of a number. From "timings: 0.5 s of CPU: 0.3 s in libnetfeat (12 calls), 0.2 s in
    // the tool (...); 0.6 s elapsed" the three calls below take 0.3, 0.2 and 0.6. The total, 0.5,
    // is not read; run_tool_cost() adds the two parts instead.
    auto number_after = [&](const char* marker, double& value) {
        const std::size_t m = err.find(marker, at);
        if (m == std::string::npos)
            return false;
        value = std::strtod(err.c_str() + m + std::char_traits<char>::length(marker), nullptr);
        return true;
    };
    return number_after("CPU: ", t.lib) && number_after("), ", t.tool) &&
           number_after("; ", t.elapsed);
}

// Runs the tool inside dir, so the file names in args are relative to it. Its output is discarded
// and stderr is captured for parse_timings(). Each run overwrites the same stderr.txt, so runs
// must not overlap.
Timing run_once(const ToolSettings& s, const std::string& args, const fs::path& dir) {
    const fs::path err = dir / "stderr.txt";
    const std::string command = "cd " + quoted(dir.string()) + " && " + quoted(s.tool) + " " +
                                args + " --timings -q >/dev/null 2>" + quoted(err.string());
    const int status = std::system(command.c_str());
    const std::string text = read_all(err);
    Timing t;
    // A run without a complete timings line counts as failed even when the tool exits with 0.
    if (status != 0 || !parse_timings(text, t))
        throw std::runtime_error("'netfeat " + args + "' failed:\n" + text);
    return t;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 8 gives 3. The vector must not be empty, so every case needs at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// command is both the table label and the key cases_index() looks up. log must name the input used
// in args, because its size is what the rates are computed from.
struct Case {
    std::string command;  // as shown
    std::string args;
    std::string log;
};

// Matches the label exactly. A miss means that two label strings in this file have drifted apart,
// hence logic_error.
std::size_t cases_index(const std::vector<Case>& cases, const std::string& command) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].command == command)
            return i;
    throw std::logic_error("no case " + command);
}

}  // namespace

// Prepares logs, column files and labels untimed, then times the export and the cases, and prints
// two tables from the medians. The order in which cases are added matters, since both tables refer
// to them by index.
int run_tool_cost(const ToolSettings& s) {
    if (s.tool.empty() || !fs::exists(s.tool))
        throw std::runtime_error("no netfeat tool to measure (build it, or give --tool-path)");
    // Absolute, because the commands change into this directory before they use paths built from
    // it. The subdirectory also keeps remove_all() at the end away from the rest of work_dir.
    const fs::path dir = fs::absolute(fs::path(s.work_dir) / "tool");
    fs::create_directories(dir);
    using netfeat_gen::Protocol;
    // The order is fixed: position p is also the protocol number given to export_cpu_seconds(),
    // and the first four cases follow it.
    const std::pair<const char*, Protocol> protocols[] = {{"flow", Protocol::flow},
                                                          {"http", Protocol::http},
                                                          {"dns", Protocol::dns},
                                                          {"tls", Protocol::tls}};
    std::fprintf(stderr, "netfeat-bench: writing logs of %.0f MB to %s\n", s.size_mb,
                 dir.string().c_str());
    for (const auto& [name, p] : protocols)
        write_log(dir / (std::string(name) + ".ndjson"), {p}, s);
    const std::uint64_t mixed_events = write_log(
        dir / "mixed.ndjson", {Protocol::flow, Protocol::http, Protocol::dns, Protocol::tls}, s);
    {
        std::ofstream labels(dir / "labels.txt", std::ios::binary);
        // One label per event of the mixed log, with -1 for events 7, 27, 47 and so on, which is
        // 5%.
        for (std::uint64_t i = 0; i < mixed_events; ++i)
            labels << (i % 20 == 7 ? "-1\n" : "1\n");
    }
    for (const auto& [name, p] : protocols) {
        const std::string n = name;
        // Column files are made once, outside the timing, for the cases that pass --columns.
        const std::string command = "cd " + quoted(dir.string()) + " && " + quoted(s.tool) +
                                    " columns -q -p " + n + " -o cols_" + n + ".json " + n +
                                    ".ndjson";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("netfeat columns failed on " + n + ".ndjson");
    }

    // The four cases added first must stay first and in protocol order: the first table matches
    // rows 0 to 3 with export_mb_per_s by index.
    std::vector<Case> cases;
    for (const auto& [name, p] : protocols) {
        const std::string n = name;
        cases.push_back(
            {"extract -p " + n + " --columns",
             "extract -p " + n + " --columns cols_" + n + ".json -o out.csv " + n + ".ndjson",
             n + ".ndjson"});
    }
    cases.push_back({"extract -p flow (columns from a first pass)",
                     "extract -p flow -o out.csv flow.ndjson", "flow.ndjson"});
    cases.push_back({"run", "run mixed.ndjson", "mixed.ndjson"});
    cases.push_back({"summary", "summary mixed.ndjson", "mixed.ndjson"});
    cases.push_back({"tag (every event)", "tag --labels labels.txt -o out.ndjson mixed.ndjson",
                     "mixed.ndjson"});
    // One protocol of the mixed log, and the same command on that protocol's
    // log alone: the second table compares their MB/s.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (alone, mixed) cases
    for (const auto& [name, p] : protocols) {
        const std::string n = name;
        for (const char* log : {"mixed", name}) {
            // One label per row that extract gives the log's events of the protocol.
            const std::string labels = "labels_" + n + "_" + log + ".txt";
            // sed turns each output row into a 1, so the label count follows the rows extract
            // prints, not the number of events generated.
            const std::string command = "cd " + quoted(dir.string()) + " && " + quoted(s.tool) +
                                        " extract -q -p " + n + " --format jsonl " + log +
                                        ".ndjson | sed 's/.*/1/' >" + labels;
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("netfeat extract failed on " + std::string(log) +
                                         ".ndjson");
        }
        // cases.size() is the index the next push_back will fill, so this line has to precede it.
        // Eight cases exist before the loop, so flow gets the pair (0, 8).
        pairs.emplace_back(cases_index(cases, "extract -p " + n + " --columns"), cases.size());
        cases.push_back(
            {"extract -p " + n + " --columns, of all four",
             "extract -p " + n + " --columns cols_" + n + ".json -o out.csv mixed.ndjson",
             "mixed.ndjson"});
        // Relies on the two tag cases being added right after, alone first and mixed second; for
        // flow they are 9 and 10.
        pairs.emplace_back(cases.size(), cases.size() + 1);
        cases.push_back({"tag -p " + n,
                         "tag -p " + n + " --labels labels_" + n + "_" + n + ".txt -o out.ndjson " +
                             n + ".ndjson",
                         n + ".ndjson"});
        cases.push_back(
            {"tag -p " + n + ", of all four",
             "tag -p " + n + " --labels labels_" + n + "_mixed.txt -o out.ndjson " + "mixed.ndjson",
             "mixed.ndjson"});
    }

    // The export's CPU on each protocol's log, for the extract rows.
    double export_mb_per_s[4];
    for (int p = 0; p < 4; ++p) {
        const fs::path log = dir / (std::string(protocols[p].first) + ".ndjson");
        double best = INFINITY;
        for (int round = 0; round < s.reps; ++round)
            best = std::min(best, export_cpu_seconds(log.string(), p));
        // Uses the fastest round, since other load on the machine can only add to the time, and
        // megabytes of 1e6 bytes, as the command rates do.
        export_mb_per_s[p] = static_cast<double>(fs::file_size(log)) / 1e6 / best;
    }
    std::printf(
        "| command | log | MB | CPU s | elapsed s | MB/s | MB per CPU s | export MB per CPU s | "
        "command ÷ export |\n|---|---|--:|--:|--:|--:|--:|--:|--:|\n");
    std::fflush(stdout);
    std::vector<std::vector<Timing>> timings(cases.size());
    // Rounds over every case, so that each sees the same machine load.
    for (int round = 0; round < s.reps; ++round)
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::fprintf(stderr, "netfeat-bench: round %d, netfeat %s\n", round + 1,
                         cases[i].args.c_str());
            timings[i].push_back(run_once(s, cases[i].args, dir));
        }
    std::vector<double> rates(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<double> cpu, elapsed;
        for (const Timing& t : timings[i]) {
            cpu.push_back(t.lib + t.tool);
            elapsed.push_back(t.elapsed);
        }
        const double mb = static_cast<double>(fs::file_size(dir / cases[i].log)) / 1e6;
        // Wall-clock rate, used in both tables; the CPU rate serves the comparison with the
        // export. A 200 MB log with medians of 0.5 s elapsed and 0.8 s of CPU gives 400 MB/s and
        // 250 MB per CPU second.
        rates[i] = mb / median(elapsed);
        const double cpu_rate = mb / median(cpu);
        // Fills the last two columns where there is no export to compare with, so each row keeps
        // nine cells.
        std::string versus = "| — | — |";
        if (i < 4) {  // extract -p P --columns on P's own log
            char cell[64];
            std::snprintf(cell, sizeof cell, "| %.0f | %.2f |", export_mb_per_s[i],
                          cpu_rate / export_mb_per_s[i]);
            versus = cell;
        }
        std::printf("| %s | %s | %.3g | %.3f | %.3f | %.0f | %.0f %s\n", cases[i].command.c_str(),
                    cases[i].log.c_str(), mb, median(cpu), median(elapsed), rates[i], cpu_rate,
                    versus.c_str());
    }
    std::printf(
        "\n| one protocol of a mixed log | MB/s, that protocol's log alone | MB/s, mixed log | "
        "mixed ÷ alone |\n|---|--:|--:|--:|\n");
    // The mixed rate is over the whole mixed log, including the events of the other three
    // protocols, so a ratio above 1 means those are passed over faster than the chosen protocol is
    // processed.
    for (const auto& [alone, mixed] : pairs)
        std::printf("| %s | %.0f | %.0f | %.2f |\n", cases[mixed].command.c_str(), rates[alone],
                    rates[mixed], rates[mixed] / rates[alone]);
    std::printf(
        "\nMedians of %d runs of each command (in rounds), every run with --timings -q. CPU: the "
        "whole process's. command ÷ export: the command's MB per CPU second over the export's "
        "(best of the rounds, called in batches of 10000 in this process). Logs from "
        "netfeat-gen (seed %llu, unusual %.2g): one protocol each, and mixed.ndjson with all "
        "four.\n",
        s.reps, static_cast<unsigned long long>(s.seed), s.unusual);
    // Reached only on success; an exception earlier leaves the logs and the last stderr.txt in
    // place.
    fs::remove_all(dir);
    return 0;
}

}  // namespace netfeat_bench
