// An extractor as one table: which member of which event section every
// feature reads, and by which rule. Both paths of an extractor read its
// table: the exact path through nlohmann-json values, which raises the
// contract's errors, and the fast path through simdjson values, which
// declines whatever it is not certain of. Both then write their rows with
// the same writer, so adding a feature is one line in a table.
#pragma once

#include <cstddef>

#include "boundary/dispatch.h"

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

struct Table {
    const char* export_name;  // its name on the error line; null for an export that writes none
    const Feature* features;  // in the order the exact path reads them
    std::size_t count;
    bool doubles;           // every feature is a double (written with a fraction)
    bool section_required;  // an event without its section as an object gives no row
    Listing listing;
    const char* empty_notice;  // written to stderr for an empty event list, or null
};

// The exact path of an extractor: the export's full behaviour.
int exact_rows(const Table& table, const char* events, const char* columns, char** out) noexcept;

// The fast path of an extractor (see FastPath).
bool fast_rows(const Table& table, const char* events, const char* columns, FastOutput& out);

}  // namespace netfeat
