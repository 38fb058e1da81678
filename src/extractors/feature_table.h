// An extractor as one table: which member of which event section every
// feature reads, and by which rule. Both paths of an extractor read its
// table: the exact path through nlohmann-json values, which raises the
// contract's errors, and the fast path through simdjson values, which
// declines whatever it is not certain of. Both then write their rows with
// the same writer, so adding a feature is one line in a table.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/columns.h"
#include "events/document.h"

namespace netfeat {

enum class Rule {
    counter,       // a non-negative integer of up to 64 bits; 0 when absent
    int32,         // a number as a signed 32-bit integer (see read_int32); 0 when absent
    utf8_length,   // the UTF-8 byte length of a text; 0 when absent
    text_length,   // the length of any value as text (field_text_length); never fails
    answer_count,  // the number of elements of an array; 0 for anything else
    hash_length,   // the byte length of the "hash" text of an object; 0 for anything else
    indicator,     // a text: one column "<column><text>" per distinct non-empty text
};

struct Feature {
    const char* column;   // the column name; for an indicator, the prefix of its columns
    const char* section;  // the member of the event that holds the feature
    const char* member;   // the member of that section
    Rule rule;
};

// How an extractor treats its column list.
enum class Listing {
    // Read before the events (a name that is not a text fails the call even
    // for no events); a list naming nothing leaves the rows as they are.
    before_events,
    // Read only when there are rows; a list naming nothing makes every row null.
    with_rows,
};

// The type of a typed column's values.
enum class ColumnType : std::uint8_t {
    u64,  // unsigned 64-bit integers
    i64,  // signed 64-bit integers
    f64,  // doubles
};

struct Table {
    const char* export_name;  // its name on the error line; null for an export that writes none
    const Feature* features;  // in the order the exact path reads them
    std::size_t count;
    bool doubles;           // every feature is a double (written with a fraction)
    bool section_required;  // an event without its section as an object gives no row
    Listing listing;
    const char* empty_notice;  // the export writes it on stderr for an empty event list, or null
    ColumnType listed;         // the type of a column the column list adds
};

// The type of a feature's typed column: a double for a table of doubles;
// otherwise unsigned for counters and indicators, signed for the rest.
ColumnType column_type(const Table& table, const Feature& feature);

// The extractors' tables.
extern const Table kFlowTable;
extern const Table kHttpTable;
extern const Table kDnsTable;
extern const Table kTlsTable;

// The exact path of an extractor: hands the rows out in *out and returns 0,
// or 2 when the block could not be allocated; throws the contract's errors
// (whose text is the error line's). `empty_list` is set as soon as the event
// list is known to be empty, which is when an export with an empty notice
// writes it.
int exact_rows(const Table& table, const char* events, const char* columns, char** out,
               bool& empty_list);

// The fast path of an extractor (see FastPath).
bool fast_rows(const Table& table, const char* events, const char* columns, FastOutput& out);

// What a table makes of one event.
enum class Verdict : std::uint8_t {
    row,       // a row was added
    no_row,    // the event gives no row (a section the table requires is missing)
    rejected,  // the event was refused; the reason is the export's error text
};

// A typed column of a batch: its values are in `u`, `i` or `d` by `type`.
struct TypedColumn {
    std::string name;
    ColumnType type = ColumnType::u64;
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> i;
    std::vector<double> d;
};

// The tables' second writer: the rows of one batch of events, one verdict
// per event, written as typed columns instead of JSON text. The columns'
// names, order and values are those of the export's rows for the same
// events (the rejected ones left out) and the same column list.
class TypedRows {
  public:
    explicit TypedRows(const Table& table);
    ~TypedRows();
    TypedRows(const TypedRows&) = delete;
    TypedRows& operator=(const TypedRows&) = delete;

    // Reads one event from its simdjson value. Where the fast adapter is not
    // certain of a value, the event's text `text` is read by the exact path
    // instead, for this event alone, giving the same value or the same error.
    // On rejection `reason` holds the error's text.
    Verdict add(simdjson::dom::element event, std::string_view text, std::string& reason);
    // Reads one event from its text by the exact path.
    Verdict add(std::string_view text, std::string& reason);

    std::size_t rows() const;
    // The batch's columns, shaped by `list` (null for none) as the export
    // shapes its rows. With a list naming nothing where the export writes
    // null rows, there are no columns.
    void columns(const ColumnList* list, std::vector<TypedColumn>& out) const;
    // Forgets every row and text, ready for the next batch.
    void clear();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace netfeat
