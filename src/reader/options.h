// The reader's options: every setting, filled by the C setters before the
// first batch and read-only from then on (until a rewind), when the
// reading stages take them by const reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "events/columns.h"
#include "extractors/feature_table.h"
#include "features/context.h"
#include "netfeat_reader.h"

namespace nfreader {

struct Options {
    // Batch and line limits.
    std::size_t batch_events = 10000;
    std::size_t batch_bytes = std::size_t{64} << 20;
    std::size_t max_line = std::size_t{16} << 20;
    // The protocols extracted, as a mask of 1 << NETFEAT_FLOW ...
    unsigned protocols = 0xF;
    // Each protocol's column list, if one was given.
    bool has_columns[NETFEAT_PROTOCOLS] = {};
    netfeat::ColumnList column_lists[NETFEAT_PROTOCOLS];
    // The top-level members copied as texts per row.
    std::vector<std::string> field_names;
    bool keep_lines = false;
    bool keep_events = false;
    bool keep_unrouted = false;
    bool digest = false;
    unsigned feature_sets = 1u << NETFEAT_SET_SPEC;
    netfeat::features::ContextSettings context;

    bool extracts(int protocol) const { return (protocols & (1u << protocol)) != 0; }
    bool context_on() const { return (feature_sets & (1u << NETFEAT_SET_CONTEXT)) != 0; }
    bool content_on() const { return (feature_sets & (1u << NETFEAT_SET_CONTENT)) != 0; }
    const netfeat::ColumnList* column_list(int protocol) const {
        return has_columns[protocol] ? &column_lists[protocol] : nullptr;
    }
};

}  // namespace nfreader
