// libFuzzer target: the reader against the exports. The input (after one
// byte of settings) is a log; for every batch and protocol, the reader's
// columns must equal the export's JSON rows for the events of its rows
// (names, order, values), every one of those events must give a row when
// handed to the export alone, and every event the reader rejects must be
// refused by the export alone, with the flow and dns exports' error text as
// its reason.
//
// Settings byte: bit 0 makes batches of one event, bit 1 sets a flow column
// list naming two indicators and a column no event has. Bit 2 reads the
// input instead as one event list of protocol (settings >> 3) & 3: where the
// export takes the whole text, the reader refuses no event and its rows
// equal the export's; where the export refuses it, the reader refuses at
// least one event, and every event it refuses the export refuses alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "log_input.h"
#include "netfeat.h"
#include "netfeat_reader.h"

namespace {

using Ordered = nlohmann::ordered_json;
using Export = int (*)(const char*, const char*, char**);

constexpr Export kExports[NETFEAT_PROTOCOLS] = {
    extract_flow_features_json, extract_http_features_json, extract_dns_features_json,
    extract_tls_features_json};
constexpr const char* kFlowList = R"(["state_new","reason_timeout","not_a_column","age"])";

[[noreturn]] void broken(const char* what, std::uint64_t line) {
    std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(line), what);
    std::abort();
}

struct Outcome {
    int status = -1;
    std::string text;
};

Outcome call(int p, const std::string& events, const char* list) {
    Outcome o;
    char* out = nullptr;
    o.status = kExports[p](events.c_str(), list, &out);
    if (o.status == 0) {
        o.text = out;
        free_allocated(out);
    }
    return o;
}

std::string_view line_at(const std::vector<std::string_view>& lines, std::uint64_t line) {
    if (line < 1 || line > lines.size())
        broken("a line that is not there", line);
    // The reader leaves a byte-order mark at the start of any line out (logs
    // are often concatenated files that each begin with one); the export is
    // given the event as the reader read it.
    std::string_view text = lines[line - 1];
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}

// One batch's rows of protocol p against the export's rows of its events.
void compare_rows(const netfeat_batch* b, int p, const std::vector<std::string_view>& lines,
                  const char* list) {
    const std::size_t rows = netfeat_batch_rows(b, p);
    if (rows == 0)
        return;
    const std::uint64_t* row_lines = netfeat_batch_row_lines(b, p);
    std::string events = "[";
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string event(line_at(lines, row_lines[r]));
        if (call(p, "[" + event + "]", list).status != 0)
            broken("a row of an event the export refuses alone", row_lines[r]);
        events += (r ? "," : "") + event;
    }
    events += "]";
    const Outcome whole = call(p, events, list);
    if (whole.status != 0)
        broken("the export refuses the events of the rows", row_lines[0]);
    const Ordered json = Ordered::parse(whole.text);
    if (!json.is_array() || json.size() != rows)
        broken("the export gives another number of rows", row_lines[0]);
    const std::size_t columns = netfeat_batch_columns(b, p);
    for (std::size_t r = 0; r < rows; ++r) {
        const Ordered& row = json[r];
        if (row.is_null()) {
            if (columns != 0)
                broken("columns where the export writes a null row", row_lines[r]);
            continue;
        }
        if (row.size() != columns)
            broken("another number of columns", row_lines[r]);
        std::size_t c = 0;
        for (const auto& [name, value] : row.items()) {
            if (name != std::string_view(netfeat_batch_column_name(b, p, c),
                                         netfeat_batch_column_name_length(b, p, c)))
                broken("another column name or order", row_lines[r]);
            const void* data = netfeat_batch_column_data(b, p, c);
            bool same = false;
            switch (netfeat_batch_column_type(b, p, c)) {
                case NETFEAT_U64:
                    same = value.is_number_integer() &&
                           value.get<std::uint64_t>() == static_cast<const std::uint64_t*>(data)[r];
                    break;
                case NETFEAT_I64:
                    same = value.is_number_integer() &&
                           value.get<std::int64_t>() == static_cast<const std::int64_t*>(data)[r];
                    break;
                default:
                    same = value.is_number() &&
                           value.get<double>() == static_cast<const double*>(data)[r];
                    break;
            }
            if (!same)
                broken("another value", row_lines[r]);
            ++c;
        }
    }
}

// The protocol of a rejected event, from its record's reason.
int protocol_of_reason(const char* reason) {
    const char* const prefixes[NETFEAT_PROTOCOLS] = {
        "extract_flow_features_json() error: ", "extract_http_features_json() error: ",
        "extract_dns_features_json() error: ", "extract_tls_features_json() error: "};
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
        if (std::strncmp(reason, prefixes[p], std::strlen(prefixes[p])) == 0)
            return p;
    return -1;
}

// The input as one event list of protocol p, against the export on it.
void event_list(std::string_view text, int p, std::size_t batch) {
    if (text.find('\0') != std::string_view::npos)
        return;  // the export takes a C string: it would see less
    const std::string whole_text(text);
    const Outcome whole = call(p, whole_text, nullptr);
    // The events as the export reads them, one text each.
    std::vector<std::string> dumps;
    try {
        for (const auto& event : nlohmann::json::parse(whole_text))
            dumps.push_back(event.dump());
    } catch (const std::exception&) {
        dumps.clear();
    }
    const std::vector<std::string_view> events(dumps.begin(), dumps.end());
    netfeat_reader* r = netfeat_reader_new();
    if (r == nullptr)
        return;
    netfeat_reader_set_batch_events(r, batch);
    if (netfeat_reader_add_events(r, p, text.data(), text.size(), nullptr) != 0)
        broken(netfeat_reader_error(r), 0);
    const netfeat_batch* b = nullptr;
    int status;
    std::size_t refused = 0;
    while ((status = netfeat_reader_next(r, &b)) == 1) {
        if (whole.status == 0)
            compare_rows(b, p, events, nullptr);
        for (std::size_t i = 0; i < netfeat_batch_bad_lines(b); ++i) {
            int kind = -1;
            std::uint64_t line = 0;
            netfeat_batch_bad_line(b, i, &kind, nullptr, &line, nullptr);
            if (kind == NETFEAT_NO_SECTION)
                continue;
            ++refused;
            if (whole.status == 0)
                broken("an event refused of a list the export takes", line);
            if (!events.empty() &&
                call(p, "[" + std::string(line_at(events, line)) + "]", nullptr).status != 1)
                broken("a refused event of a list that the export takes alone", line);
        }
    }
    if (status != 0)
        broken(netfeat_reader_error(r), 0);
    if (whole.status != 0 && refused == 0)
        broken("no event refused of a list the export refuses", 0);
    netfeat_reader_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzLog log;
    if (!fuzz_log(data, size, log))
        return 0;
    const unsigned settings = log.settings;
    const std::string_view text = log.text;
    if (settings & 4) {
        event_list(text, static_cast<int>((settings >> 3) & 3), (settings & 1) ? 1 : 10000);
        return 0;
    }
    const std::vector<std::string_view>& lines = log.lines;
    netfeat_reader* r = netfeat_reader_new();
    if (r == nullptr)
        return 0;
    netfeat_reader_set_batch_events(r, (settings & 1) ? 1 : 10000);
    const char* flow_list = (settings & 2) ? kFlowList : nullptr;
    if (flow_list != nullptr && netfeat_reader_set_columns(r, NETFEAT_FLOW, flow_list) != 0)
        broken(netfeat_reader_error(r), 0);
    netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr);
    const netfeat_batch* b = nullptr;
    int status;
    while ((status = netfeat_reader_next(r, &b)) == 1) {
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            compare_rows(b, p, lines, p == NETFEAT_FLOW ? flow_list : nullptr);
        for (std::size_t i = 0; i < netfeat_batch_bad_lines(b); ++i) {
            int kind = -1;
            std::uint64_t line = 0;
            const char* reason = nullptr;
            netfeat_batch_bad_line(b, i, &kind, nullptr, &line, &reason);
            if (kind != NETFEAT_EVENT_REJECTED)
                continue;
            const int p = protocol_of_reason(reason);
            if (p < 0)
                broken("a rejection without the export's wording", line);
            const std::string event = "[" + std::string(line_at(lines, line)) + "]";
            if (call(p, event, nullptr).status != 1)
                broken("a rejected event the export takes alone", line);
        }
    }
    if (status != 0)
        broken(netfeat_reader_error(r), 0);
    netfeat_reader_free(r);
    return 0;
}
