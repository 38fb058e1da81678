/*
 * Turns a caller's column list into the layout of the output rows. The list is read first, then
 * matched against an extractor's full row, and the chosen columns are rendered once as ready-made
 * key text with a field entry each. Rows are then written from that shape and a flat array of
 * slots, so column names are not looked up again for each row.
 */
#include "events/columns.h"

#include <algorithm>

namespace netfeat {

ColumnList read_column_list(const Json& columns, bool strict) {
    ColumnList list;
    list.given = true;
    for (const Json& name : columns) {
        // Counts elements of any type, so [5] is not an empty list even though it yields no names.
        ++list.elements;
        if (name.is_string())
            list.names.insert(name.get_ref<const std::string&>());
        else if (strict)
            (void)name.get<std::string>();  // raises 302 with the element's type name
        else
            list.all_strings = false;
    }
    return list;
}

ColumnList read_column_list(const char* text) {
    // Leaves `given` unset, which keeps a null text apart from "[]": shaped_columns then returns
    // the full row.
    if (text == nullptr)
        return ColumnList{};
    const Document columns = parse_text(text);
    return read_column_list(*columns, false);
}

std::vector<Column> shaped_columns(const std::vector<Column>& row, const ColumnList& list,
                                   bool empty_list_keeps_rows, bool& null_rows) {
    null_rows = false;
    if (!list.given || (list.elements == 0 && empty_list_keeps_rows))
        return row;
    std::vector<Column> columns;
    if (list.elements == 0) {
        null_rows = true;
        return columns;
    }
    for (const std::string& name : list.names) {
        // The binary search needs `row` sorted by name. A name the row lacks lands on its
        // successor or the end, fails the comparison and becomes a zero column.
        const auto it = std::lower_bound(
            row.begin(), row.end(), name,
            [](const Column& column, const std::string& n) { return column.name < n; });
        columns.push_back(it != row.end() && it->name == name ? *it
                                                              : Column{name, Source::zero, 0, 0});
    }
    return columns;
}

Shape shape_columns(const std::vector<Column>& row, const ColumnList& list,
                    bool empty_list_keeps_rows) {
    Shape shape;
    auto add = [&](const Column& column) {
        const std::size_t at = shape.keys.size();
        // The opening brace or comma belongs to the key's piece. Columns a and b give {"a":,"b":
        // with pieces at offsets 0 and 5, each 5 long.
        shape.keys.push_back(shape.fields.empty() ? '{' : ',');
        fast::append_quoted(shape.keys, column.name);
        shape.keys.push_back(':');
        shape.fields.push_back(Shape::Field{static_cast<std::uint32_t>(at),
                                            static_cast<std::uint32_t>(shape.keys.size() - at),
                                            column.source, column.slot, column.category});
    };
    for (const Column& column : shaped_columns(row, list, empty_list_keeps_rows, shape.null_rows))
        add(column);
    return shape;
}

namespace fast {

void write_rows(FastOutput& out, const Shape& shape, const std::vector<std::uint64_t>& slots,
                std::size_t width) {
    // `slots` holds the rows end to end, `width` values each, so 6 slots of width 3 are 2 rows. A
    // width of 0 gives no rows and avoids dividing by zero.
    const std::size_t rows = width == 0 ? 0 : slots.size() / width;
    write_exact(out, [&](auto& sink) { write_rows(sink, shape, slots.data(), rows, width); });
}

}  // namespace fast

}  // namespace netfeat
