// Rows of numbers and their columns: reading a column list, shaping a row's
// columns to it, and writing the rows. Both paths of the extractors and of
// the batch summary write their rows here, so a row reads the same whichever
// path made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "events/document.h"
#include "events/fast_write.h"

namespace netfeat {

// A column list, walked as a JSON range.
struct ColumnList {
    bool given = false;           // a column list was passed
    bool all_strings = true;      // every element is a text
    std::size_t elements = 0;     // the number of elements walked
    std::set<std::string> names;  // the distinct texts
};

// Reads a parsed list. With `strict`, an element that is not a text raises
// the type error 302 ("type must be string, but is <type>"); otherwise it
// clears all_strings.
ColumnList read_column_list(const Json& columns, bool strict);

// Parses and reads an optional list text leniently; none when `text` is
// null. Throws when the text does not parse.
ColumnList read_column_list(const char* text);

// Where a column's value comes from: a slot of the row's numbers.
enum class Source : std::uint8_t {
    zero,       // the integer 0 a column list adds
    uint,       // an unsigned integer
    int64,      // a signed integer (the slot holds its two's complement)
    real,       // a double holding a whole number: written with ".0"
    indicator,  // 1 where the slot holds `category`, else 0
};

struct Column {
    std::string name;
    Source source;
    std::uint32_t slot = 0;
    std::uint64_t category = 0;
};

// The columns every row is written with: `row` (in ascending byte order of
// the names) when there is no list; otherwise exactly the listed names, each
// taking its value from the row's column of that name, or 0.
struct Shape {
    struct Field {
        std::uint32_t key_at;      // where its key text starts in `keys`
        std::uint32_t key_length;  // "{\"name\":" for the first field, ",\"name\":" after it
        Source source;
        std::uint32_t slot;
        std::uint64_t category;
    };
    std::vector<Field> fields;
    std::string keys;
    bool null_rows = false;  // every row is written as null
};
Shape shape_columns(const std::vector<Column>& row, const ColumnList& list,
                    bool empty_list_keeps_rows);

// The columns of shape_columns, in the same order, for writers that need
// their names rather than their keys' text; `null_rows` as in Shape (and
// then no columns).
std::vector<Column> shaped_columns(const std::vector<Column>& row, const ColumnList& list,
                                   bool empty_list_keeps_rows, bool& null_rows);

namespace fast {

// Writes the array of rows: row r's numbers are slots[r * width ...].
template <class Sink>
void write_rows(Sink& sink, const Shape& shape, const std::uint64_t* slots, std::size_t rows,
                std::size_t width) {
    sink.put('[');
    for (std::size_t r = 0; r < rows; ++r) {
        if (r != 0)
            sink.put(',');
        if (shape.null_rows) {
            sink.put("null");
            continue;
        }
        const std::uint64_t* row = slots + r * width;
        for (const Shape::Field& field : shape.fields) {
            sink.put(std::string_view(shape.keys.data() + field.key_at, field.key_length));
            switch (field.source) {
                case Source::zero:
                    sink.put('0');
                    break;
                case Source::uint:
                    sink.uint(row[field.slot]);
                    break;
                case Source::int64:
                    sink.int64(static_cast<std::int64_t>(row[field.slot]));
                    break;
                case Source::real:
                    sink.uint(row[field.slot]);
                    sink.put(".0");
                    break;
                case Source::indicator:
                    sink.put(row[field.slot] == field.category ? '1' : '0');
                    break;
            }
        }
        sink.put(shape.fields.empty() ? "{}" : "}");
    }
    sink.put(']');
}

// Writes the rows into the result buffer of exactly their size.
void write_rows(FastOutput& out, const Shape& shape, const std::vector<std::uint64_t>& slots,
                std::size_t width);

}  // namespace fast

}  // namespace netfeat
