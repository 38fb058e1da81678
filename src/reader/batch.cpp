// The C interface of a batch: read-only views of its plain data.
#include "reader/batch.h"

#include <algorithm>

using nfreader::ProtocolRows;
using nfreader::Record;
using nfreader::TextColumn;

namespace {

// Narrower than rows_of(): it leaves out the slot of the unrouted events, whose events text
// finish() never closes.
bool valid_protocol(int p) {
    return p >= 0 && p < NETFEAT_PROTOCOLS;
}

// The rows of a protocol, or the kept events that were not routed.
const ProtocolRows* rows_of(const netfeat_batch* b, int p) {
    return b != nullptr && p >= 0 && p <= NETFEAT_UNROUTED ? &b->p[p] : nullptr;
}

}  // namespace

void netfeat_batch::begin(std::size_t field_count, bool keep) {
    records.clear();
    others.clear();
    // The index's keys view the names just freed above, so it must be emptied with them, before a
    // lookup could compare against one.
    other_index.clear();
    unrouted_types.clear();
    lines_read = bytes_covered = record_bytes = 0;
    events = 0;
    keep_lines = keep;
    for (auto& rows : p)
        rows.clear(field_count);
}

// A record costs the batch its fixed size, rounded up to what its
// allocation takes, and its reason's bytes.
constexpr std::size_t kRecordCost = 64;
static_assert(sizeof(Record) <= kRecordCost, "a record's cost covers its size");

// The reason's size is taken before the move, which leaves the string's content unspecified. A
// reason of 36 bytes adds 64 + 36 = 100 to record_bytes, which full() counts together with the
// bytes covered.
void netfeat_batch::record(int kind, std::uint32_t input, std::uint64_t line, std::string reason) {
    record_bytes += kRecordCost + reason.size();
    records.push_back(Record{kind, input, line, std::move(reason)});
}

// The entry number returned stays valid until begin(), since entries are only appended; a new type
// starts with a count of 1.
std::size_t netfeat_batch::count_other(std::string_view type) {
    const auto found = other_index.find(type);
    if (found != other_index.end()) {
        ++others[found->second].second;
        return found->second;
    }
    others.emplace_back(std::string(type), 1);
    // The key must view the deque's own string, not the argument, whose text belongs to the caller
    // and may be gone by the next lookup.
    other_index.emplace(others.back().first, others.size() - 1);
    return others.size() - 1;
}

namespace {

// Both vectors need at least as many entries as begin() was given fields, as nothing is checked
// here. An absent field is pushed too, so that each text column keeps one entry per row.
void push_fields(ProtocolRows& rows, const std::vector<std::string>& field_text,
                 const std::vector<std::uint8_t>& field_present) {
    for (std::size_t f = 0; f < rows.fields.size(); ++f)
        rows.fields[f].push(field_text[f], field_present[f] != 0);
}

}  // namespace

// The type must be a number count_other() returned for this batch, since the type accessors index
// the other types with it unchecked. The line is stored whatever keep_lines says.
void netfeat_batch::keep_unrouted(std::uint32_t input, std::uint64_t line, std::string_view event,
                                  const std::vector<std::string>& field_text,
                                  const std::vector<std::uint8_t>& field_present,
                                  std::size_t type) {
    ProtocolRows& kept = p[NETFEAT_PROTOCOLS];
    kept.row_inputs.push_back(input);
    kept.row_lines.push_back(line);
    push_fields(kept, field_text, field_present);
    kept.lines.push(event, true);
    unrouted_types.push_back(static_cast<std::uint32_t>(type));
    ++events;  // kept events count towards the batch's size
}

// Neither the batch's event count nor rows.rows changes here: count_event() raises the first, and
// finish() expects the second to be set already.
void netfeat_batch::add_row(int protocol, std::uint32_t input, std::uint64_t line,
                            std::string_view event, const std::vector<std::string>& field_text,
                            const std::vector<std::uint8_t>& field_present, bool keep_event) {
    ProtocolRows& rows = p[protocol];
    if (keep_event) {
        // The comma goes in before the span's start is taken, so that spans cover event text
        // alone: {"a":1} then {} gives [{"a":1},{} with spans (1, 7) and (9, 2).
        if (!rows.spans.empty())
            rows.events += ',';
        rows.spans.emplace_back(rows.events.size(), event.size());
        rows.events.append(event.data(), event.size());
    }
    rows.row_inputs.push_back(input);
    rows.row_lines.push_back(line);
    push_fields(rows, field_text, field_present);
    if (keep_lines)
        rows.lines.push(event, true);
}

// Call it once per begin(), after each protocol's row count is set: a second call would append
// another bracket and repeat the offsets.
void netfeat_batch::finish(bool keep_events) {
    p[NETFEAT_PROTOCOLS].rows = unrouted_types.size();
    for (int protocol = 0; protocol < NETFEAT_PROTOCOLS; ++protocol) {
        ProtocolRows& rows = p[protocol];
        // Events are offered only when each row has one. Otherwise event_offsets stays empty,
        // which netfeat_batch_events() answers with null.
        if (!keep_events || rows.rows == 0 || rows.rows != rows.spans.size())
            continue;
        rows.events += ']';
        for (const auto& span : rows.spans)
            rows.event_offsets.push_back(span.first);
        // The last offset lies past the ']', so that each event ends one byte before the next
        // offset, be that byte ',' or ']': the events {"a":1} and {} give 1, 9, 12.
        rows.event_offsets.push_back(rows.events.size());
    }
    // Stable, so that several records of one line keep the order they were added in.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.input != b.input ? a.input < b.input : a.line < b.line;
    });
}

extern "C" {

const char* netfeat_batch_unrouted_type(const netfeat_batch* b, size_t row) {
    if (b == nullptr || row >= b->unrouted_types.size())
        return nullptr;
    return b->others[b->unrouted_types[row]].first.c_str();
}

// Needed beside the C string: a type holding a NUL byte would look shorter to strlen().
size_t netfeat_batch_unrouted_type_length(const netfeat_batch* b, size_t row) {
    if (b == nullptr || row >= b->unrouted_types.size())
        return 0;
    return b->others[b->unrouted_types[row]].first.size();
}

size_t netfeat_batch_rows(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr ? 0 : rows->rows;
}

size_t netfeat_batch_columns(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr ? 0 : rows->columns.size();
}

const char* netfeat_batch_column_name(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? nullptr
                                                             : rows->columns[column].name.c_str();
}

size_t netfeat_batch_column_name_length(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? 0
                                                             : rows->columns[column].name.size();
}

int netfeat_batch_column_type(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? -1 : rows->columns[column].type;
}

// The caller picks the element type by netfeat_batch_column_type(): uint64_t, int64_t or, for the
// rest, double. Null also comes back for a column without values, not just for a bad number.
const void* netfeat_batch_column_data(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? nullptr
                                                             : rows->columns[column].data();
}

const uint32_t* netfeat_batch_row_inputs(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || rows->rows == 0 ? nullptr : rows->row_inputs.data();
}

const uint64_t* netfeat_batch_row_lines(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || rows->rows == 0 ? nullptr : rows->row_lines.data();
}

// Row r's text runs from offsets[r] to offsets[r + 1]: "ab", "" and "c" are stored as abc with
// offsets 0, 2, 2, 3. The presence bytes tell an empty text from an absent field. On null the
// outputs are left unwritten.
const char* netfeat_batch_field(const netfeat_batch* b, int protocol, size_t field,
                                const uint64_t** offsets, const uint8_t** present) {
    const ProtocolRows* rows = rows_of(b, protocol);
    if (rows == nullptr || field >= rows->fields.size())
        return nullptr;
    const TextColumn& f = rows->fields[field];
    if (offsets != nullptr)
        *offsets = f.offsets.data();
    if (present != nullptr)
        *present = f.present.data();
    return f.text.c_str();
}

// Protocol rows have lines only if begin() was told to keep them; unrouted ones have them either
// way.
const char* netfeat_batch_lines(const netfeat_batch* b, int protocol, const uint64_t** offsets) {
    const ProtocolRows* rows = rows_of(b, protocol);
    if (rows == nullptr || (!b->keep_lines && protocol != NETFEAT_UNROUTED))
        return nullptr;
    if (offsets != nullptr)
        *offsets = rows->lines.offsets.data();
    return rows->lines.text.c_str();
}

const char* netfeat_batch_events(const netfeat_batch* b, int protocol, const uint64_t** offsets) {
    if (b == nullptr || !valid_protocol(protocol) || b->p[protocol].event_offsets.empty())
        return nullptr;
    if (offsets != nullptr)
        *offsets = b->p[protocol].event_offsets.data();
    return b->p[protocol].events.c_str();
}

size_t netfeat_batch_bad_lines(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->records.size();
}

// Numbers follow the sorted order only once finish() has run. The reason points into the batch and
// is lost at the next begin().
int netfeat_batch_bad_line(const netfeat_batch* b, size_t i, int* kind, uint32_t* input,
                           uint64_t* line, const char** reason) {
    if (b == nullptr || i >= b->records.size())
        return -1;
    const Record& rec = b->records[i];
    if (kind != nullptr)
        *kind = rec.kind;
    if (input != nullptr)
        *input = rec.input;
    if (line != nullptr)
        *line = rec.line;
    if (reason != nullptr)
        *reason = rec.reason.c_str();
    return 0;
}

size_t netfeat_batch_other_types(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->others.size();
}

// Entries stand in the order in which their types were first counted.
int netfeat_batch_other_type(const netfeat_batch* b, size_t i, const char** event_type,
                             uint64_t* count) {
    if (b == nullptr || i >= b->others.size())
        return -1;
    if (event_type != nullptr)
        *event_type = b->others[i].first.c_str();
    if (count != nullptr)
        *count = b->others[i].second;
    return 0;
}

size_t netfeat_batch_other_type_length(const netfeat_batch* b, size_t i) {
    return b == nullptr || i >= b->others.size() ? 0 : b->others[i].first.size();
}

uint64_t netfeat_batch_lines_read(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->lines_read;
}

}  // extern "C"
