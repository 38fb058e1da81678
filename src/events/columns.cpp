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
    if (!list.given || (list.elements == 0 && empty_list_keeps_rows)) {
        shape.columns = row;
    } else if (list.elements == 0) {
        shape.null_rows = true;
    } else {
        for (const std::string& name : list.names) {
            const auto it = std::lower_bound(
                row.begin(), row.end(), name,
                [](const Column& column, const std::string& n) { return column.name < n; });
            shape.columns.push_back(
                it != row.end() && it->name == name ? *it : Column{name, Source::zero, 0, 0});
        }
    }
    for (const Column& column : shape.columns) {
        std::string key(shape.keys.empty() ? "{" : ",");
        fast::append_quoted(key, column.name);
        key.push_back(':');
        shape.keys.push_back(std::move(key));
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
