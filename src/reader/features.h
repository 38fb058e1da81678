// The features stage: one protocol's events of one batch, read by the core's
// extractor table (and the content and context sets), handed out at the end
// of the batch as the batch's typed columns.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/columns.h"
#include "extractors/feature_table.h"
#include "features/context.h"
#include "reader/batch.h"

namespace nfreader {

class ProtocolFeatures {
  public:
    // `protocol`: NETFEAT_FLOW ... NETFEAT_TLS.
    explicit ProtocolFeatures(int protocol);

    // One event, from its line's parse (`doc`; null: the exact path reads
    // `event` alone). On rejection `reason` holds the table's error text.
    netfeat::Verdict add(const simdjson::dom::element* doc, std::string_view event,
                         std::string& reason);
    // The content set's cells of the event just given a row, from its
    // parsed object (null: a valid object no parse took, all zero).
    void add_content(const simdjson::dom::element* object);
    // The context set's cells of the event just given a row.
    void add_context(const std::vector<netfeat::features::Cell>& row);

    // Events given since the last columns().
    std::size_t handed() const { return handed_; }

    // The batch's columns, set by set (spec first), into `out` (its columns
    // replaced; the rows' origins and texts are not touched); returns the
    // row count. The events are then forgotten, ready for the next batch.
    std::size_t columns(const netfeat::ColumnList* list, unsigned sets,
                        const netfeat::features::ContextWindows* windows, ProtocolRows& out);

    // Forgets the events given since the last columns().
    void clear();

  private:
    int protocol_;
    netfeat::TypedRows typed_;
    std::vector<netfeat::TypedColumn> typed_columns_;
    std::size_t handed_ = 0;
    // The content and context sets' cells of the rows, row by row.
    std::vector<netfeat::features::Cell> content_, context_;
};

}  // namespace nfreader
