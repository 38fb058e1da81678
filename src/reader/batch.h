// The batch: what one step of reading hands the host, as plain data:
// each protocol's typed columns, row origins and texts, the records of
// what got no row, and the counts of other events; and the rules of
// filling one: what a row, a record or another event adds to it, when it
// is full, and how it is closed. The reader hands it values; the batch
// reads no input and calls nothing back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netfeat_reader.h"

namespace nfreader {

struct Record {
    int kind;
    std::uint32_t input;
    std::uint64_t line;
    std::string reason;
};

struct Column {
    std::string name;
    int type = NETFEAT_U64;
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> i;
    std::vector<double> d;
    const void* data() const {
        if (type == NETFEAT_U64)
            return u.empty() ? nullptr : u.data();
        if (type == NETFEAT_I64)
            return i.empty() ? nullptr : i.data();
        return d.empty() ? nullptr : d.data();
    }
};

// Per-row texts: one buffer, rows + 1 offsets, presence bytes.
struct TextColumn {
    std::string text;
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint8_t> present;
    void clear() {
        text.clear();
        offsets.assign(1, 0);
        present.clear();
    }
    void push(std::string_view t, bool here) {
        text.append(t.data(), t.size());
        offsets.push_back(text.size());
        present.push_back(here ? 1 : 0);
    }
    void keep(const std::vector<char>& kept) {
        TextColumn out;
        for (std::size_t r = 0; r + 1 < offsets.size(); ++r)
            if (kept[r])
                out.push(std::string_view(text).substr(offsets[r], offsets[r + 1] - offsets[r]),
                         present[r] != 0);
        *this = std::move(out);
    }
};

struct ProtocolRows {
    std::size_t rows = 0;
    std::vector<Column> columns;
    std::vector<std::uint32_t> row_inputs;
    std::vector<std::uint64_t> row_lines;
    std::vector<TextColumn> fields;
    TextColumn lines;
    // The rows' events as one JSON array, without its closing bracket.
    std::string events;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each event's text in `events`
    // Once the batch is done: `events` closed by ']', and where each row's
    // event starts in it (rows + 1 offsets).
    std::vector<std::uint64_t> event_offsets;

    // Columns of earlier batches leave their memory here for the next ones,
    // so that a batch allocates nothing once the reader is warm.
    std::vector<Column> spare;

    Column& add_column(const std::string& name, int type) {
        if (spare.empty()) {
            columns.emplace_back();
        } else {
            columns.push_back(std::move(spare.back()));
            spare.pop_back();
        }
        Column& c = columns.back();
        c.name = name;
        c.type = type;
        c.u.clear();
        c.i.clear();
        c.d.clear();
        return c;
    }
    void drop_columns() {
        for (auto& c : columns)
            spare.push_back(std::move(c));
        columns.clear();
    }

    void clear(std::size_t field_count) {
        rows = 0;
        drop_columns();
        row_inputs.clear();
        row_lines.clear();
        fields.resize(field_count);
        for (auto& f : fields)
            f.clear();
        lines.clear();
        events.assign(1, '[');
        spans.clear();
        event_offsets.clear();
    }
};

}  // namespace nfreader

struct netfeat_batch {
    // The four protocols' rows, then the kept events that were not routed.
    nfreader::ProtocolRows p[NETFEAT_PROTOCOLS + 1];
    std::vector<std::uint32_t> unrouted_types;  // each kept one's entry in `others`
    std::vector<nfreader::Record> records;
    // A deque, whose entries stay in place, so that the index can view their names.
    std::deque<std::pair<std::string, std::uint64_t>> others;
    std::unordered_map<std::string_view, std::size_t> other_index;  // type -> its entry
    std::uint64_t lines_read = 0;
    std::uint64_t bytes_covered = 0;
    std::uint64_t record_bytes = 0;  // what the records cost: see record()
    std::size_t events = 0;
    bool keep_lines = false;

    // --- filling ------------------------------------------------------------

    // Empties the batch for the next one (its memory stays for reuse), with
    // `field_count` text fields per row.
    void begin(std::size_t field_count, bool keep_lines);
    // Whether the batch is full: at `max_events` events, as many records or
    // distinct other types (so that a log of bad lines or of ever new types
    // keeps each batch bounded), or at `max_bytes` of lines and records.
    bool full(std::size_t max_events, std::size_t max_bytes) const {
        return events >= max_events || records.size() >= max_events ||
               others.size() >= max_events || bytes_covered + record_bytes >= max_bytes;
    }
    // Lines read, blank and bad ones included, and their bytes.
    void cover(std::uint64_t lines, std::uint64_t bytes) {
        lines_read += lines;
        bytes_covered += bytes;
    }
    // An event of a protocol read, with a row or not: it counts towards the
    // batch's size.
    void count_event() { ++events; }
    // What got no row, and why.
    void record(int kind, std::uint32_t input, std::uint64_t line, std::string reason);
    // One more event of a type no protocol is read for (empty: no type); its
    // entry in `others`.
    std::size_t count_other(std::string_view type);
    // Keeps such an event, of entry `type`, as a row of the unrouted events.
    void keep_unrouted(std::uint32_t input, std::uint64_t line, std::string_view event,
                       const std::vector<std::string>& field_text,
                       const std::vector<std::uint8_t>& field_present, std::size_t type);
    // Where protocol p's row comes from and its texts (its columns come from
    // the features stage when the batch is closed).
    void add_row(int p, std::uint32_t input, std::uint64_t line, std::string_view event,
                 const std::vector<std::string>& field_text,
                 const std::vector<std::uint8_t>& field_present, bool keep_event);
    // Closes the batch once its columns are written: the kept events' arrays
    // closed, and the records in input and line order.
    void finish(bool keep_events);
};
