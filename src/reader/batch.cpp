// The C interface of a batch: read-only views of its plain data.
#include "reader/batch.h"

using nfreader::ProtocolRows;
using nfreader::Record;
using nfreader::TextColumn;

namespace {

bool valid_protocol(int p) {
    return p >= 0 && p < NETFEAT_PROTOCOLS;
}

// The rows of a protocol, or the kept events that were not routed.
const ProtocolRows* rows_of(const netfeat_batch* b, int p) {
    return b != nullptr && p >= 0 && p <= NETFEAT_UNROUTED ? &b->p[p] : nullptr;
}

}  // namespace

extern "C" {

const char* netfeat_batch_unrouted_type(const netfeat_batch* b, size_t row) {
    if (b == nullptr || row >= b->unrouted_types.size())
        return nullptr;
    return b->others[b->unrouted_types[row]].first.c_str();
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

uint64_t netfeat_batch_lines_read(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->lines_read;
}

}  // extern "C"
