#include "events/columns.h"

#include <algorithm>

namespace netfeat {

ColumnList read_column_list(const Json& columns, bool strict) {
    ColumnList list;
    list.given = true;
    for (const Json& name : columns) {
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
    if (text == nullptr)
        return ColumnList{};
    const Document columns = parse_text(text);
    return read_column_list(*columns, false);
}

Shape shape_columns(const std::vector<Column>& row, const ColumnList& list,
                    bool empty_list_keeps_rows) {
    Shape shape;
    auto add = [&](const Column& column) {
        const std::size_t at = shape.keys.size();
        shape.keys.push_back(shape.fields.empty() ? '{' : ',');
        fast::append_quoted(shape.keys, column.name);
        shape.keys.push_back(':');
        shape.fields.push_back(Shape::Field{static_cast<std::uint32_t>(at),
                                            static_cast<std::uint32_t>(shape.keys.size() - at),
                                            column.source, column.slot, column.category});
    };
    if (!list.given || (list.elements == 0 && empty_list_keeps_rows)) {
        for (const Column& column : row)
            add(column);
    } else if (list.elements == 0) {
        shape.null_rows = true;
    } else {
        for (const std::string& name : list.names) {
            const auto it = std::lower_bound(
                row.begin(), row.end(), name,
                [](const Column& column, const std::string& n) { return column.name < n; });
            add(it != row.end() && it->name == name ? *it : Column{name, Source::zero, 0, 0});
        }
    }
    return shape;
}

namespace fast {

void write_rows(FastOutput& out, const Shape& shape, const std::vector<std::uint64_t>& slots,
                std::size_t width) {
    const std::size_t rows = width == 0 ? 0 : slots.size() / width;
    write_exact(out, [&](auto& sink) { write_rows(sink, shape, slots.data(), rows, width); });
}

}  // namespace fast

}  // namespace netfeat
