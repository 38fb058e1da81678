// libFuzzer target of the content and context feature sets: the input
// (after one byte of settings) is a log, read three times: with every set
// in batches of many events, with every set in batches of one event, and
// with the `spec` set (the export's columns) alone. Under the sanitizers,
// and:
// - the sets change which events get a row in no way: the rows (input
//   lines) are those of the `spec` reading, and so are the export's columns;
// - the content and context columns of a row are the same for any batch
//   size (the windows carry over from batch to batch), and so are the late
//   and untimed counts.
//
// Settings byte: bits 0-1 choose the windows, bits 2-3 the lateness.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_input.h"
#include "netfeat_reader.h"

namespace {

[[noreturn]] void broken(const char* what, std::uint64_t line) {
    std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(line), what);
    std::abort();
}

// A row's cells by column name, each value's bytes (doubles compared bit
// for bit, NaN included).
using Cells = std::map<std::string, std::uint64_t>;
// Rows by (protocol, line).
using Rows = std::map<std::pair<int, std::uint64_t>, Cells>;

struct Reading {
    Rows rows;
    std::uint64_t late = 0;
    std::uint64_t untimed = 0;
};

// The export's columns: its fixed names (no dot) and the flow indicators
// ("state_" or "reason_" and a text of the log, which may hold one).
bool export_column(const std::string& name) {
    return name.rfind("state_", 0) == 0 || name.rfind("reason_", 0) == 0 ||
           name.find('.') == std::string::npos;
}

bool indicator(const std::string& name) {
    return name.rfind("state_", 0) == 0 || name.rfind("reason_", 0) == 0;
}

Reading read(std::string_view text, unsigned sets, std::size_t batch, unsigned settings) {
    static const std::vector<std::vector<std::uint32_t>> kWindows = {
        {60, 3600}, {1, 2, 60}, {5}, {120, 604800}};
    static const std::uint32_t kLateness[] = {120, 0, 7, 604800};
    Reading out;
    netfeat_reader* r = netfeat_reader_new();
    if (r == nullptr)
        std::abort();
    const std::vector<std::uint32_t>& windows = kWindows[settings & 3];
    if (netfeat_reader_set_feature_sets(r, sets) != 0 ||
        netfeat_reader_set_context(r, windows.data(), windows.size(),
                                   kLateness[(settings >> 2) & 3]) != 0 ||
        netfeat_reader_set_batch_events(r, batch) != 0 ||
        netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr) != 0)
        broken(netfeat_reader_error(r), 0);
    const netfeat_batch* b = nullptr;
    int status;
    while ((status = netfeat_reader_next(r, &b)) == 1) {
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
            const std::size_t rows = netfeat_batch_rows(b, p);
            const std::uint64_t* lines = netfeat_batch_row_lines(b, p);
            for (std::size_t k = 0; k < rows; ++k) {
                Cells& cells = out.rows[{p, lines[k]}];
                if (!cells.empty())
                    broken("two rows of one line", lines[k]);
                for (std::size_t c = 0; c < netfeat_batch_columns(b, p); ++c) {
                    const std::string name(netfeat_batch_column_name(b, p, c),
                                           netfeat_batch_column_name_length(b, p, c));
                    std::uint64_t v = 0;
                    std::memcpy(
                        &v, static_cast<const char*>(netfeat_batch_column_data(b, p, c)) + 8 * k,
                        8);
                    cells[name] = v;
                }
            }
        }
    }
    if (status != 0)
        broken(netfeat_reader_error(r), 0);
    out.late = netfeat_reader_late_events(r);
    out.untimed = netfeat_reader_untimed_events(r);
    netfeat_reader_free(r);
    return out;
}

// Every column of `want` (those `which` picks) has its value in `got`; a
// flow indicator that a batch lacks reads as 0.
void same_cells(const Cells& want, const Cells& got, bool (*which)(const std::string&),
                std::uint64_t line) {
    for (const auto& [name, value] : want) {
        if (!which(name))
            continue;
        const auto it = got.find(name);
        const std::uint64_t other = it == got.end() ? 0 : it->second;
        if (it == got.end() && !indicator(name))
            broken("a column missing from a row", line);
        if (other != value)
            broken("another value in a row", line);
    }
}

bool other_sets(const std::string& name) {
    return !export_column(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzLog log;
    if (!fuzz_log(data, size, log))
        return 0;
    const unsigned all =
        (1u << NETFEAT_SET_SPEC) | (1u << NETFEAT_SET_CONTENT) | (1u << NETFEAT_SET_CONTEXT);
    const Reading many = read(log.text, all, 10000, log.settings);
    const Reading one = read(log.text, all, 1, log.settings);
    const Reading plain = read(log.text, 1u << NETFEAT_SET_SPEC, 10000, log.settings);
    if (many.late != one.late || many.untimed != one.untimed)
        broken("other late or untimed counts in batches of one", 0);
    if (many.rows.size() != one.rows.size() || many.rows.size() != plain.rows.size())
        broken("another number of rows", 0);
    for (const auto& [key, cells] : many.rows) {
        const auto o = one.rows.find(key);
        const auto s = plain.rows.find(key);
        if (o == one.rows.end() || s == plain.rows.end())
            broken("a row that another reading lacks", key.second);
        same_cells(cells, o->second, other_sets, key.second);
        same_cells(o->second, cells, other_sets, key.second);
        same_cells(s->second, cells, export_column, key.second);
        same_cells(cells, s->second, export_column, key.second);
    }
    return 0;
}
