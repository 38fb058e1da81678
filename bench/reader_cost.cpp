// netfeat-bench --reader. For each protocol, a generated single-protocol log
// of --size-mb is written to a file and measured two ways, in CPU seconds of
// the measuring thread (the machine may be shared), best of --reps:
//   export: the export called on the log's events in batches of 10000 (the
//           JSON array texts are built outside the timed calls);
//   reader: libnetfeat_reader from the file to typed columns, batches of
//           10000: reading, checking every line, routing, the same export
//           calls, and reading their rows back into columns.
// Both rates are MB of log per second; the ratio reader/export is the figure.
#include "reader_cost.h"

#include <netfeat.h>
#include <netfeat_reader.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "generator.h"

namespace fs = std::filesystem;

namespace netfeat_bench {

namespace {

constexpr std::size_t kBatch = 10000;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using ExportFn = int (*)(const char*, const char*, char**);

// CPU seconds of the export calls on the file's events, in batches.
double time_export(const fs::path& path, ExportFn fn, std::uint64_t& rows) {
    std::ifstream in(path, std::ios::binary);
    std::string batch = "[";
    std::size_t events = 0;
    double spent = 0;
    rows = 0;
    auto flush = [&] {
        if (events == 0)
            return;
        batch += ']';
        char* out = nullptr;
        const double t0 = cpu_now();
        const int status = fn(batch.c_str(), nullptr, &out);
        free_allocated(out);
        spent += cpu_now() - t0;
        if (status != 0)
            throw std::runtime_error("the export refused a batch of the generated log");
        rows += events;
        batch.assign(1, '[');
        events = 0;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (events > 0)
            batch += ',';
        batch += line;
        if (++events == kBatch)
            flush();
    }
    flush();
    return spent;
}

// CPU seconds of the reader from the file to columns.
double time_reader(const fs::path& path, int protocol, std::uint64_t& rows) {
    const double t0 = cpu_now();
    netfeat_reader* r = netfeat_reader_new();
    if (r == nullptr || netfeat_reader_set_batch_events(r, kBatch) != 0 ||
        netfeat_reader_add_file(r, path.c_str(), nullptr) != 0)
        throw std::runtime_error("cannot set up the reader");
    const netfeat_batch* b = nullptr;
    int status;
    rows = 0;
    volatile double sink = 0;
    while ((status = netfeat_reader_next(r, &b)) == 1) {
        rows += netfeat_batch_rows(b, protocol);
        // Touch the first column, as a host would.
        if (netfeat_batch_rows(b, protocol) > 0 && netfeat_batch_columns(b, protocol) > 0)
            sink = sink + static_cast<double>(*static_cast<const unsigned char*>(
                              netfeat_batch_column_data(b, protocol, 0)));
    }
    const std::string error = netfeat_reader_error(r);
    netfeat_reader_free(r);
    if (status != 0)
        throw std::runtime_error("reader: " + error);
    return cpu_now() - t0;
}

}  // namespace

int run_reader_cost(const ReaderSettings& s) {
    const ExportFn exports[] = {extract_flow_features_json, extract_http_features_json,
                                extract_dns_features_json, extract_tls_features_json};
    const netfeat_gen::Protocol protocols[] = {
        netfeat_gen::Protocol::flow, netfeat_gen::Protocol::http, netfeat_gen::Protocol::dns,
        netfeat_gen::Protocol::tls};
    fs::create_directories(s.work_dir);
    std::printf("| log | MB | events | export MB/s | reader MB/s | reader / export |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (int p = 0; p < 4; ++p) {
        const fs::path path =
            fs::path(s.work_dir) /
            ("reader-" + std::string(netfeat_gen::protocol_name(protocols[p])) + ".ndjson");
        netfeat_gen::Options o;
        o.seed = s.seed;
        o.unusual = s.unusual;
        o.bytes = static_cast<std::uint64_t>(s.size_mb * 1e6);
        o.protocols = {protocols[p]};
        std::uint64_t events = 0;
        {
            std::ofstream out(path, std::ios::binary);
            events = netfeat_gen::generate(o, [&](std::string_view piece) {
                out.write(piece.data(), std::streamsize(piece.size()));
            });
            if (!out)
                throw std::runtime_error("cannot write " + path.string());
        }
        const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
        double best_export = INFINITY, best_reader = INFINITY;
        for (int rep = 0; rep < s.reps; ++rep) {
            std::uint64_t export_rows = 0, reader_rows = 0;
            best_export = std::min(best_export, time_export(path, exports[p], export_rows));
            best_reader = std::min(best_reader, time_reader(path, p, reader_rows));
            if (export_rows != reader_rows)
                throw std::runtime_error("the reader and the export gave different row counts");
        }
        fs::remove(path);
        std::printf("| %s | %.0f | %llu | %.0f | %.0f | %.2f |\n",
                    netfeat_gen::protocol_name(protocols[p]), mb,
                    static_cast<unsigned long long>(events), mb / best_export, mb / best_reader,
                    best_export / best_reader);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace netfeat_bench
