/*
 * Collects one protocol's events row by row and turns them into columns when the batch ends. Each
 * event goes through add() into the typed table; for an event that got a row, add_content() and
 * add_context() append its cells to flat arrays. columns() then writes the requested sets out and
 * forgets the events. A requested set needs its cells appended once per accepted row, in the same
 * order, or its columns stop lining up with the typed ones.
 */
#include "reader/features.h"

#include "features/content.h"

namespace nfreader {

namespace {

// Indexed by protocol number, as is kProtocolNames, so both must keep the same order.
const netfeat::Table* const kTables[NETFEAT_PROTOCOLS] = {
    &netfeat::kFlowTable, &netfeat::kHttpTable, &netfeat::kDnsTable, &netfeat::kTlsTable};
constexpr const char* kProtocolNames[NETFEAT_PROTOCOLS] = {"flow", "http", "dns", "tls"};

int column_type(netfeat::ColumnType type) {
    switch (type) {
        case netfeat::ColumnType::u64:
            return NETFEAT_U64;
        case netfeat::ColumnType::i64:
            return NETFEAT_I64;
        case netfeat::ColumnType::f64:
            break;
    }
    return NETFEAT_F64;
}

// One column of a set, from its rows' cells (`width` cells a row).
void add_cells(ProtocolRows& rows, const std::string& name, netfeat::features::CellType type,
               const std::vector<netfeat::features::Cell>& cells, std::size_t c,
               std::size_t width) {
    const int t = type == netfeat::features::CellType::u64   ? NETFEAT_U64
                  : type == netfeat::features::CellType::i64 ? NETFEAT_I64
                                                             : NETFEAT_F64;
    Column& column = rows.add_column(name, t);
    // Steps down one column of the flat array: with width 3, c = 1 and 6 cells it reads cells 1
    // and 4, then stops at 7. No cells leave an empty column.
    for (std::size_t r = 0; r * width + c < cells.size(); ++r) {
        const netfeat::features::Cell cell = cells[r * width + c];
        if (t == NETFEAT_U64)
            column.u.push_back(cell.u);
        else if (t == NETFEAT_I64)
            column.i.push_back(cell.i);
        else
            column.d.push_back(cell.f);
    }
}

}  // namespace

ProtocolFeatures::ProtocolFeatures(int protocol)
    : protocol_(protocol), typed_(*kTables[protocol]) {}

netfeat::Verdict ProtocolFeatures::add(const simdjson::dom::element* doc, std::string_view event,
                                       std::string& reason) {
    // Counts rejected and rowless events too, so handed() can exceed the number of rows.
    ++handed_;
    return doc != nullptr ? typed_.add(*doc, event, reason) : typed_.add(event, reason);
}

void ProtocolFeatures::add_content(const simdjson::dom::element* object) {
    const netfeat::features::ContentTable& table =
        *netfeat::features::content_table(kProtocolNames[protocol_]);
    const std::size_t at = content_.size();
    content_.resize(at + table.count);
    if (object != nullptr) {
        // The pointer is taken after the resize, which may have moved the cells.
        netfeat::features::content_row(table, *object, content_.data() + at);
    } else {
        for (std::size_t c = 0; c < table.count; ++c)
            content_[at + c].u = 0;
    }
}

void ProtocolFeatures::add_context(const std::vector<netfeat::features::Cell>& row) {
    // The row must hold one cell per window column, since columns() uses that count as its stride.
    context_.insert(context_.end(), row.begin(), row.end());
}

std::size_t ProtocolFeatures::columns(const netfeat::ColumnList* list, unsigned sets,
                                      const netfeat::features::ContextWindows* windows,
                                      ProtocolRows& out) {
    out.drop_columns();
    typed_.columns(list, typed_columns_);
    if (sets & (1u << NETFEAT_SET_SPEC)) {
        for (netfeat::TypedColumn& typed : typed_columns_) {
            Column& column = out.add_column(typed.name, column_type(typed.type));
            // Swapping hands the values over without copying them.
            column.u.swap(typed.u);
            column.i.swap(typed.i);
            column.d.swap(typed.d);
        }
    }
    // Read before clear() below empties the table.
    const std::size_t rows = typed_.rows();
    if (sets & (1u << NETFEAT_SET_CONTENT)) {
        const netfeat::features::ContentTable& table =
            *netfeat::features::content_table(kProtocolNames[protocol_]);
        for (std::size_t c = 0; c < table.count; ++c)
            add_cells(out, table.features[c].column,
                      netfeat::features::content_type(table.features[c].rule), content_, c,
                      table.count);
    }
    // Without windows the set adds no columns, even when its bit is set.
    if ((sets & (1u << NETFEAT_SET_CONTEXT)) && windows != nullptr) {
        const auto& columns = windows->columns();
        for (std::size_t c = 0; c < columns.size(); ++c)
            add_cells(out, columns[c].name, columns[c].type, context_, c, columns.size());
    }
    clear();
    return rows;
}

void ProtocolFeatures::clear() {
    typed_.clear();
    handed_ = 0;
    content_.clear();
    context_.clear();
}

}  // namespace nfreader
