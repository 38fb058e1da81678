// The batch: what one step of reading hands the host, as plain data:
// each protocol's typed columns, row origins and texts, the records of
// what got no row, and the counts of other events.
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
};
