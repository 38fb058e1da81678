// netfeat-bench --reader. For each protocol, a generated single-protocol log
// of --size-mb is written to a file and measured two ways, in CPU seconds of
// the measuring thread (the machine may be shared), best of --reps:
//   export: the export called on the log's events in batches of 10000 (the
//           JSON array texts are built outside the timed calls);
//   reader: libnetfeat_reader from the file to typed columns, batches of
//           10000: reading, checking every line, routing, and the core's
//           tables writing the columns from each line's one parse;
//   simdjson: the file parsed with simdjson's DOM parse_many (the file read
//           into memory outside the timed part), the floor of any reader;
//   gzip: the reader on the same log compressed with gzip -6, whose CPU is
//           compared with the reader's on the plain file.
// Rates are MB of (uncompressed) log per second. The load average before
// and after says how busy the machine was.
#include "reader_cost.h"

#include <netfeat.h>
#include <netfeat_reader.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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

// CPU seconds of simdjson's DOM parse_many over the file's bytes.
double time_simdjson(const fs::path& path, std::uint64_t& documents) {
    const simdjson::padded_string text = simdjson::padded_string::load(path.string());
    simdjson::dom::parser parser;
    const double t0 = cpu_now();
    simdjson::dom::document_stream docs;
    if (parser.parse_many(text).get(docs))
        throw std::runtime_error("simdjson: cannot parse the log");
    documents = 0;
    for (auto doc : docs) {
        simdjson::dom::element e;
        if (doc.get(e))
            throw std::runtime_error("simdjson: a line does not parse");
        ++documents;
    }
    return cpu_now() - t0;
}

// Writes `path` compressed with gzip at zlib's default level.
void write_gzip(const fs::path& path, const fs::path& gz) {
    std::ifstream in(path, std::ios::binary);
    gzFile out = gzopen(gz.c_str(), "wb6");
    if (out == nullptr)
        throw std::runtime_error("cannot write " + gz.string());
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = static_cast<unsigned>(in.gcount());
        if (got > 0 && gzwrite(out, buf.data(), got) != static_cast<int>(got))
            throw std::runtime_error("cannot write " + gz.string());
    }
    gzclose(out);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

}  // namespace

double export_cpu_seconds(const std::string& path, int protocol) {
    const ExportFn exports[] = {extract_flow_features_json, extract_http_features_json,
                                extract_dns_features_json, extract_tls_features_json};
    std::uint64_t rows = 0;
    return time_export(path, exports[protocol], rows);
}

int run_reader_cost(const ReaderSettings& s) {
    const ExportFn exports[] = {extract_flow_features_json, extract_http_features_json,
                                extract_dns_features_json, extract_tls_features_json};
    const netfeat_gen::Protocol protocols[] = {
        netfeat_gen::Protocol::flow, netfeat_gen::Protocol::http, netfeat_gen::Protocol::dns,
        netfeat_gen::Protocol::tls};
    fs::create_directories(s.work_dir);
    const std::string load_before = load_average();
    std::printf(
        "| log | MB | events | export MB/s | reader MB/s | reader / export | simdjson "
        "parse_many MB/s | reader / simdjson | gzip reader MB/s | gzip CPU / plain CPU |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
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
        const fs::path gz = path.string() + ".gz";
        write_gzip(path, gz);
        double best_export = INFINITY, best_reader = INFINITY, best_simdjson = INFINITY,
               best_gzip = INFINITY;
        for (int rep = 0; rep < s.reps; ++rep) {
            std::uint64_t export_rows = 0, reader_rows = 0, gzip_rows = 0, documents = 0;
            best_export = std::min(best_export, time_export(path, exports[p], export_rows));
            best_reader = std::min(best_reader, time_reader(path, p, reader_rows));
            best_simdjson = std::min(best_simdjson, time_simdjson(path, documents));
            best_gzip = std::min(best_gzip, time_reader(gz, p, gzip_rows));
            if (export_rows != reader_rows || gzip_rows != reader_rows)
                throw std::runtime_error("the reader and the export gave different row counts");
        }
        fs::remove(path);
        fs::remove(gz);
        std::printf("| %s | %.0f | %llu | %.0f | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f |\n",
                    netfeat_gen::protocol_name(protocols[p]), mb,
                    static_cast<unsigned long long>(events), mb / best_export, mb / best_reader,
                    best_export / best_reader, mb / best_simdjson, best_simdjson / best_reader,
                    mb / best_gzip, best_gzip / best_reader);
        std::fflush(stdout);
    }
    std::printf(
        "\nCPU seconds of the measuring thread, best of %d. Load average before: %s; "
        "after: %s (%ld cores).\n",
        s.reps, load_before.c_str(), load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}

}  // namespace netfeat_bench
