// Column lists: how a list is read, and how it shapes the columns of rows
// before the one row writer writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/columns.h"

namespace {

using netfeat::Column;
using netfeat::ColumnList;
using netfeat::Json;
using netfeat::Source;

// The what() text of whatever `f` raises, or "<no exception>".
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Writes `rows` rows of the columns "a" (an integer) and "b" (a double),
// row r holding a = r + 1 and b = 2 * (r + 1), shaped by `list`.
std::string written(const ColumnList& list, bool empty_list_keeps_rows, std::size_t rows = 1) {
    const std::vector<Column> row = {{"a", Source::uint, 0, 0}, {"b", Source::real, 1, 0}};
    std::vector<std::uint64_t> slots;
    for (std::uint64_t r = 1; r <= rows; ++r) {
        slots.push_back(r);
        slots.push_back(2 * r);
    }
    netfeat::FastOutput out;
    netfeat::fast::write_rows(out, netfeat::shape_columns(row, list, empty_list_keeps_rows), slots,
                              2);
    char* block = out.take_block();
    const std::string text = block;
    std::free(block);
    return text;
}

std::string shaped(const char* columns, bool empty_list_keeps_rows = false, std::size_t rows = 1) {
    return written(netfeat::read_column_list(Json::parse(columns), true), empty_list_keeps_rows,
                   rows);
}

TEST(ColumnList, KeepsExactlyTheListedNames) {
    struct Case {
        const char* columns;
        const char* rows;
    };
    const Case cases[] = {
        // A listed name the row lacks is the integer 0, even among doubles.
        {R"(["a","c"])", R"([{"a":1,"c":0}])"},
        {R"(["b","z"])", R"([{"b":2.0,"z":0}])"},
        {R"(["x"])", R"([{"x":0}])"},
        // Unlisted columns go; the list's order does not matter; duplicates
        // have the effect of one.
        {R"(["b","a"])", R"([{"a":1,"b":2.0}])"},
        {R"(["a","a","a"])", R"([{"a":1}])"},
        // A single text is a one-name list; an object lists its member values.
        {R"("b")", R"([{"b":2.0}])"},
        {R"({"y":"a","x":"q"})", R"([{"a":1,"q":0}])"},
        // Names match byte for byte; any text is a name, escaped as written.
        {R"(["A","","\u00e9","\"\u0001"])", "[{\"\":0,\"\\\"\\u0001\":0,\"A\":0,\"\xC3\xA9\":0}]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shaped(c.columns), c.rows) << c.columns;
    EXPECT_EQ(shaped(R"(["b","c"])", false, 3),
              R"([{"b":2.0,"c":0},{"b":4.0,"c":0},{"b":6.0,"c":0}])");
}

TEST(ColumnList, AListNamingNothingMakesRowsNullOrLeavesThemAsTheyAre) {
    for (const char* columns : {"[]", "{}", "null"}) {
        EXPECT_EQ(shaped(columns, false, 2), "[null,null]") << columns;
        EXPECT_EQ(shaped(columns, true, 2), R"([{"a":1,"b":2.0},{"a":2,"b":4.0}])") << columns;
    }
    EXPECT_EQ(written(ColumnList{}, false), R"([{"a":1,"b":2.0}])");  // no list at all
}

TEST(ColumnList, ANameThatIsNotATextRaisesTypeError302OrIsMarked) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "number"},
        {"1.5", "number"},
        {"true", "boolean"},
        {R"(["a",7])", "number"},
        {R"(["a",null])", "null"},
        {R"([["a"]])", "array"},
        {R"([{"a":"a"}])", "object"},
        {R"({"k":false})", "boolean"},
        // The first name that is not a text, in list order, decides.
        {"[null,1]", "null"},
    };
    for (const auto& [columns, type] : cases) {
        const Json list = Json::parse(columns);
        EXPECT_EQ(
            failure_of([&] { netfeat::read_column_list(list, true); }),
            std::string("[json.exception.type_error.302] type must be string, but is ") + type)
            << columns;
        EXPECT_FALSE(netfeat::read_column_list(list, false).all_strings) << columns;
    }
}

TEST(ColumnList, ATextThatDoesNotParseRaises) {
    EXPECT_FALSE(netfeat::read_column_list(nullptr).given);
    EXPECT_EQ(netfeat::read_column_list(R"( ["b","c"] )").names.size(), 2u);
    EXPECT_EQ(failure_of([&] { netfeat::read_column_list(R"(["a",])"); }),
              "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error "
              "while parsing value - unexpected ']'; expected '[', '{', or a literal");
}

}  // namespace
