// The row reader of the extractors, written once over two value adapters,
// and the two ways of running it: the exact path on nlohmann-json documents
// and the fast path on simdjson documents. Both write their rows with the
// same writer (events/columns.h).
#include "extractors/feature_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "events/accessors.h"
#include "events/columns.h"
#include "events/fast_parse.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// The most members one section of a table may read, and the most sections.
constexpr std::size_t kMaxMembers = 16;
constexpr std::size_t kMaxSections = 4;

// A table's features grouped by section, in the order of first use.
struct Layout {
    // features[i] and members[i] describe the same feature for i below count. The exact adapter
    // looks the section up by name, the fast one by name_view.
    struct Section {
        const char* name;
        std::string_view name_view;  // the same name, measured once
        std::size_t count = 0;
        std::size_t features[kMaxMembers];      // indices into the table
        std::string_view members[kMaxMembers];  // their member names
    };
    Section sections[kMaxSections];
    std::size_t count = 0;

    // Each feature's section is searched among those met so far, comparing text, not pointers. The
    // DNS table, whose five features all name "dns", gives one section with features 0 to 4. The
    // names are not copied, so the table's strings must outlive the layout.
    explicit Layout(const Table& table) {
        for (std::size_t f = 0; f < table.count; ++f) {
            std::size_t s = 0;
            while (s < count && std::strcmp(sections[s].name, table.features[f].section) != 0)
                ++s;
            if (s == count) {
                if (count == kMaxSections)
                    throw std::length_error("a table reads too many sections");
                // s equals count here, so raising count makes sections[s] below the section just
                // added.
                sections[count].name = table.features[f].section;
                sections[count++].name_view = table.features[f].section;
            }
            Section& section = sections[s];
            // Tested before the write: the 16th member still fits, the 17th throws. read_event
            // sizes its arrays by this bound.
            if (section.count == kMaxMembers)
                throw std::length_error("a table reads too many members of one section");
            section.features[section.count] = f;
            section.members[section.count++] = table.features[f].member;
        }
    }
};

// Distinct texts, numbered from 1 in order of appearance; 0 is the empty
// text, which is never a category. A text already seen is found without
// copying it.
class TextIds {
  public:
    // The texts "tcp", "udp", "tcp" get the ids 1, 2, 1.
    std::uint64_t id(std::string_view text) {
        if (text.empty())
            return 0;
        const auto it = ids_.find(text);
        if (it != ids_.end())
            return it->second;
        // The copy is stored first because the map's key must view the stored string; the caller's
        // text may vanish with its document. The new size is the new id.
        texts_.emplace_back(text);
        ids_.emplace(texts_.back(), texts_.size());
        return texts_.size();
    }
    // `id` must lie in 1..size(); the 0 of the empty text has no entry.
    const std::string& text(std::uint64_t id) const { return texts_[id - 1]; }
    std::size_t size() const { return texts_.size(); }
    // Forgets every text after the first `count`.
    void truncate(std::size_t count) {
        while (texts_.size() > count) {
            // The key views the string that pop_back() destroys, so it has to leave the map first.
            ids_.erase(texts_.back());
            texts_.pop_back();
        }
    }

  private:
    // The keys of ids_ point into these strings. A short string may hold its bytes inside the
    // object, so a container that moved its elements would break the keys.
    std::deque<std::string> texts_;  // its elements never move
    std::unordered_map<std::string_view, std::uint64_t> ids_;
};

// The rows of one call: one slot per feature of the table (an indicator's
// slot holds its text's id), and the texts of every indicator.
struct Rows {
    explicit Rows(const Table& t) : table(t), texts(t.count) {}
    const Table& table;
    // Row after row: feature f of row r is at r * table.count + f. Signed values are kept as their
    // 64-bit two's-complement pattern.
    std::vector<std::uint64_t> slots;
    std::vector<TextIds> texts;  // by feature; used by indicators only

    // Needs a table with at least one feature, and counts whole rows only between events, not
    // while read_event is filling one.
    std::size_t size() const { return slots.size() / table.count; }

    // The columns of an unshaped row, in ascending byte order of their names.
    std::vector<Column> columns() const {
        std::vector<Column> columns;
        for (std::size_t f = 0; f < table.count; ++f) {
            const Feature& feature = table.features[f];
            const auto slot = static_cast<std::uint32_t>(f);
            if (feature.rule != Rule::indicator) {
                // `doubles` is tested first, so it overrides the rule: in such a table even an
                // int32 feature is a real column.
                const Source source = table.doubles                 ? Source::real
                                      : feature.rule == Rule::int32 ? Source::int64
                                                                    : Source::uint;
                columns.push_back(Column{feature.column, source, slot, 0});
                continue;
            }
            // One column per distinct text, named by the feature's column followed by the text. An
            // indicator that met no text but the empty one adds no column.
            for (std::uint64_t id = 1; id <= texts[f].size(); ++id)
                columns.push_back(
                    Column{feature.column + texts[f].text(id), Source::indicator, slot, id});
        }
        // Ids follow the order in which texts appeared, so without the sort the column order would
        // depend on the order of the events.
        std::sort(columns.begin(), columns.end(),
                  [](const Column& a, const Column& b) { return a.name < b.name; });
        return columns;
    }
};

// What reading an event's section found.
enum class Found { present, absent, no_row, decline };

// Reads one event into a new row of `rows`; false to decline. `A` is a
// value adapter:
//   Value                          a value of its documents
//   Found section(event, layout section, required, Value& section)
//   void members(section, names, count, Value* values, bool* found)
//   bool read(section, name, found, value, rule, std::uint64_t& number)
//   bool text(section, name, found, value, std::string_view& text)
template <class A>
bool read_event(const Layout& layout, A& adapter, const typename A::Value& event, Rows& rows) {
    const Table& table = rows.table;
    // The row is built in place at the end of the slots; `start` is where they are cut back to
    // when the event gives no row.
    const std::size_t start = rows.slots.size();
    // The zeros are results too: an absent section is skipped, and the fast adapter leaves the
    // slot of an absent member untouched.
    rows.slots.resize(start + table.count, 0);
    for (std::size_t s = 0; s < layout.count; ++s) {
        const Layout::Section& section = layout.sections[s];
        typename A::Value value;
        switch (adapter.section(event, section, table.section_required, value)) {
            case Found::present:
                break;
            case Found::absent:
                continue;  // every feature of the section stays 0
            case Found::no_row:
                rows.slots.resize(start);
                return true;
            case Found::decline:
                // The partial row and its new texts stay behind; the caller must drop all rows, as
                // fast_rows does, or take them back with undo().
                return false;
        }
        // The exact adapter's members() fills neither array, so both need defined initial values.
        typename A::Value values[kMaxMembers]{};
        bool found[kMaxMembers]{};
        adapter.members(value, section.members, section.count, values, found);
        for (std::size_t m = 0; m < section.count; ++m) {
            const std::size_t f = section.features[m];
            const Feature& feature = table.features[f];
            // This reference holds because the slots are not resized until the row is complete.
            std::uint64_t& slot = rows.slots[start + f];
            if (feature.rule == Rule::indicator) {
                std::string_view text;
                if (!adapter.text(value, feature.member, found[m], values[m], text))
                    return false;
                // An empty text gives id 0, which equals no column's category, so the row has 0 in
                // every indicator column of this feature.
                slot = rows.texts[f].id(text);
            } else if (!adapter.read(value, feature.member, found[m], values[m], feature.rule,
                                     slot)) {
                return false;
            }
        }
    }
    return true;
}

// nlohmann-json values. It reads with the exact path's accessors, which
// raise the contract's errors; it never declines.
struct ExactAdapter {
    using Value = const Json*;

    // With an optional section this never reports absent: member_or_empty_object settles a missing
    // one. With a required section, an event that is no object, or whose section is none, gives no
    // row and raises nothing.
    Found section(Value event, const Layout::Section& layout, bool required, Value& section) const {
        if (!required) {
            section = &member_or_empty_object(*event, layout.name);
            return Found::present;
        }
        if (!event->is_object())
            return Found::no_row;
        const auto it = event->find(layout.name);
        if (it == event->end() || !it->is_object())
            return Found::no_row;
        section = &*it;
        return Found::present;
    }

    // The accessors look the members up themselves.
    void members(Value, const std::string_view*, std::size_t, Value*, bool*) const {}

    bool read(Value section, const char* name, bool, Value, Rule rule,
              std::uint64_t& number) const {
        switch (rule) {
            case Rule::counter:
                number = read_counter(*section, name);
                return true;
            case Rule::int32: {
                const auto it = section->find(name);
                // Widened to 64 signed bits before the cast: -1 is stored as 2^64-1 and turns back
                // into -1 when read as int64.
                number = static_cast<std::uint64_t>(
                    std::int64_t{it == section->end() ? 0 : read_int32(*it)});
                return true;
            }
            case Rule::utf8_length:
                number = string_member_or_empty(*section, name).size();
                return true;
            case Rule::text_length:
                number = field_text_length(*section, name);
                return true;
            case Rule::answer_count: {
                const auto it = section->find(name);
                number = it != section->end() && it->is_array() ? it->size() : 0;
                return true;
            }
            case Rule::hash_length: {
                const auto it = section->find(name);
                // Anything but an object counts as length 0; inside an object,
                // string_member_or_empty decides about "hash".
                number = it != section->end() && it->is_object()
                             ? string_member_or_empty(*it, "hash").size()
                             : 0;
                return true;
            }
            case Rule::indicator:
                // Indicators go through text() instead; read_event never sends them here.
                break;
        }
        return true;
    }

    bool text(Value section, const char* name, bool, Value, std::string_view& text) const {
        text = string_member_or_empty(*section, name);
        return true;
    }
};

// simdjson values. It declines every value the exact path rejects or reads
// in a way this adapter does not repeat (doubles read as 32-bit numbers).
struct FastAdapter {
    using Value = fast::dom::element;
    using Type = fast::dom::element_type;

    // A shape that does not fit costs the event its row when the section is required, but declines
    // when it is optional, so that the exact path decides. Only an optional section that is
    // missing counts as absent.
    Found section(Value event, const Layout::Section& layout, bool required, Value& section) const {
        if (event.type() != Type::OBJECT)
            return required ? Found::no_row : Found::decline;
        bool found[1];
        fast::last_members(event.get_object().value_unsafe(), &layout.name_view, 1, &section,
                           found);
        if (!found[0])
            return required ? Found::no_row : Found::absent;
        if (section.type() != Type::OBJECT)
            return required ? Found::no_row : Found::decline;
        return Found::present;
    }

    // One pass over the section finds all its members. The value of a name not found is left
    // unset, so `found` must be tested before the value is used.
    void members(Value section, const std::string_view* names, std::size_t count, Value* values,
                 bool* found) const {
        fast::last_members(section.get_object().value_unsafe(), names, count, values, found);
    }

    // True without writing `number` means the 0 already in the slot stands; false declines the
    // event.
    bool read(Value, const char*, bool found, Value value, Rule rule, std::uint64_t& number) const {
        switch (rule) {
            case Rule::counter:
                // A negative number is written to the slot before counter_value returns false, so
                // the slot means nothing after a decline.
                return !found || fast::counter_value(value, number);
            case Rule::int32:
                if (!found)
                    return true;
                if (value.type() == Type::INT64 || value.type() == Type::UINT64) {
                    // Keeps the low 32 bits, then extends the sign: 4294967295 becomes -1, and
                    // 4294967303 (2^32 + 7) becomes 7.
                    number = static_cast<std::uint64_t>(std::int64_t{fast::low_32_bits(value)});
                    return true;
                }
                if (value.type() == Type::BOOL) {
                    number = value.get_bool().value_unsafe() ? 1 : 0;
                    return true;
                }
                return false;
            case Rule::utf8_length:
                if (!found)
                    return true;
                if (value.type() != Type::STRING)
                    return false;
                number = value.get_string().value_unsafe().size();
                return true;
            case Rule::text_length:
                number = found ? fast::field_text_length(value) : 0;
                return true;
            case Rule::answer_count:
                number = found && value.type() == Type::ARRAY
                             ? fast::array_size(value.get_array().value_unsafe())
                             : 0;
                return true;
            case Rule::hash_length: {
                // Not a decline: the length stays 0, as the exact adapter gives for a value that
                // is no object.
                if (!found || value.type() != Type::OBJECT)
                    return true;
                Value hash;
                return read(Value(), nullptr, section_member(value, "hash", hash), hash,
                            Rule::utf8_length, number);
            }
            case Rule::indicator:
                break;
        }
        return false;
    }

    bool text(Value, const char*, bool found, Value value, std::string_view& text) const {
        // `text` stays the empty view the caller passed in, which becomes id 0.
        if (!found)
            return true;
        if (value.type() != Type::STRING)
            return false;
        // The view points into the parser's memory and ends with the next parse; TextIds copies a
        // text it has not seen.
        text = value.get_string().value_unsafe();
        return true;
    }

  private:
    // The last of duplicate members wins; `value` is left as it was when the name is absent.
    static bool section_member(Value object, std::string_view name, Value& value) {
        bool found[1];
        fast::last_members(object.get_object().value_unsafe(), &name, 1, &value, found);
        return found[0];
    }
};

// True for null, [] and {}; a string, number or boolean is never an empty list, not even "".
bool is_empty_list(const Json& events) {
    return events.is_null() || ((events.is_array() || events.is_object()) && events.empty());
}

}  // namespace

int exact_rows(const Table& table, const char* events_text, const char* columns_text, char** out,
               bool& empty_list) {
    const Layout layout(table);
    const Document events = parse_text(events_text);
    // Tells whether the list itself was empty, not whether rows came out: a list of events that
    // all lack a required section leaves it false.
    empty_list = is_empty_list(*events);
    Document columns;
    ColumnList list;
    // Decides which error comes first when both a column list and an event are bad. The text of
    // the events is parsed first in either case.
    const bool before = table.listing == Listing::before_events;
    if (before && columns_text != nullptr) {
        *columns = parse_text(columns_text);
        list = read_column_list(*columns, true);
    }
    Rows rows(table);
    ExactAdapter adapter;
    // An object given as the list yields its member values as events, and null yields none. The
    // result is ignored because this adapter never declines.
    for (const Json& event : *events)
        read_event(layout, adapter, &event, rows);
    if (!before && columns_text != nullptr) {
        *columns = parse_text(columns_text);
        // Without rows the column text is still parsed, but its content is not read as a list.
        if (rows.size() != 0)
            list = read_column_list(*columns, true);
    }
    FastOutput result;
    fast::write_rows(result, shape_columns(rows.columns(), list, before), rows.slots, table.count);
    return result.hand_out(out);
}

// `out` is written only after the last point that can decline, so the exact path can start over
// from the same texts.
bool fast_rows(const Table& table, const char* events, const char* columns, FastOutput& out) {
    const Layout layout(table);
    const bool before = table.listing == Listing::before_events;
    ColumnList list = read_column_list(columns);
    if (before && !list.all_strings)
        return false;
    Rows rows(table);
    FastAdapter adapter;
    if (!fast::for_each_event(events, [&](fast::dom::element event) {
            return read_event(layout, adapter, event, rows);
        }))
        return false;
    if (table.empty_notice != nullptr && rows.size() == 0)
        return false;  // the exact path writes the notice
    // Only matters for tables that read the list after the events; like exact_rows, it ignores a
    // bad list when there are no rows.
    if (rows.size() != 0 && !list.all_strings)
        return false;
    fast::write_rows(out, shape_columns(rows.columns(), list, before), rows.slots, table.count);
    return true;
}

// Lengths and answer counts are i64 here, although Rows::columns() marks them as unsigned for the
// JSON output.
ColumnType column_type(const Table& table, const Feature& feature) {
    if (table.doubles)
        return ColumnType::f64;
    return feature.rule == Rule::counter || feature.rule == Rule::indicator ? ColumnType::u64
                                                                            : ColumnType::i64;
}

struct TypedRows::State {
    explicit State(const Table& t) : layout(t), rows(t) {}
    Layout layout;
    Rows rows;
    std::vector<std::size_t> text_counts;  // each indicator's texts before the event

    // Remembers where the batch stood before an event.
    void mark() {
        // Must run before each event that undo() may take back; the slot count is kept by the
        // caller instead.
        text_counts.resize(rows.texts.size());
        for (std::size_t f = 0; f < rows.texts.size(); ++f)
            text_counts[f] = rows.texts[f].size();
    }
    // Takes an event's partial row and new texts back.
    void undo(std::size_t slots) {
        // Texts must go as well as slots: a text left from a rejected event would give columns()
        // an indicator column that is 0 in every row.
        rows.slots.resize(slots);
        for (std::size_t f = 0; f < rows.texts.size(); ++f)
            rows.texts[f].truncate(text_counts[f]);
    }
    // read_event returns true with and without a row, so growth of the slots is what tells the two
    // apart.
    Verdict verdict(std::size_t slots) const {
        return rows.slots.size() == slots ? Verdict::no_row : Verdict::row;
    }

    Verdict exact(std::string_view text, std::string& reason) {
        const std::size_t slots = rows.slots.size();
        try {
            // parse_text takes a null-terminated string, which a view need not be, hence the copy.
            const Document event = parse_text(std::string(text).c_str());
            ExactAdapter adapter;
            read_event(layout, adapter, &*event, rows);
        } catch (const std::bad_alloc&) {
            // Has to precede the std::exception handler, which would otherwise catch bad_alloc too
            // and report exhausted memory as a rejected event.
            undo(slots);
            throw;
        } catch (const std::exception& e) {
            undo(slots);
            reason = e.what();
            return Verdict::rejected;
        }
        return verdict(slots);
    }
};

TypedRows::TypedRows(const Table& table) : state_(std::make_unique<State>(table)) {}
// Defined here because deleting the State needs its complete type.
TypedRows::~TypedRows() = default;

// `text` must be the text of the same event: when the fast adapter declines, the event is read
// again from it, and only that reading can reject it.
Verdict TypedRows::add(simdjson::dom::element event, std::string_view text, std::string& reason) {
    State& s = *state_;
    const std::size_t slots = s.rows.slots.size();
    s.mark();
    FastAdapter adapter;
    if (read_event(s.layout, adapter, event, s.rows))
        return s.verdict(slots);
    // Without this the exact reading would add its row after the partial one.
    s.undo(slots);
    return s.exact(text, reason);
}

Verdict TypedRows::add(std::string_view text, std::string& reason) {
    state_->mark();
    return state_->exact(text, reason);
}

std::size_t TypedRows::rows() const {
    return state_->rows.size();
}

void TypedRows::columns(const ColumnList* list, std::vector<TypedColumn>& out) const {
    const Rows& rows = state_->rows;
    const Table& table = rows.table;
    bool null_rows = false;
    const std::vector<Column> shaped =
        shaped_columns(rows.columns(), list != nullptr ? *list : ColumnList{},
                       table.listing == Listing::before_events, null_rows);
    const std::size_t count = rows.size();
    // The vectors `out` holds keep their memory for this batch's columns:
    // a warm reader allocates nothing here.
    out.resize(shaped.size());
    for (std::size_t c = 0; c < shaped.size(); ++c) {
        const Column& column = shaped[c];
        TypedColumn& typed = out[c];
        typed.name = column.name;
        // A zero column has no feature behind it, so its slot must not be used to look up a type.
        typed.type = column.source == Source::zero
                         ? table.listed
                         : column_type(table, table.features[column.slot]);
        // A reused entry may have held another type before; all three are emptied so that only the
        // one filled below has values.
        typed.u.clear();
        typed.i.clear();
        typed.d.clear();
        auto fill = [&](auto& values) {
            using Value = typename std::decay_t<decltype(values)>::value_type;
            // Without rows there are no slots to point into, so this case is handled here too.
            if (column.source == Source::zero || count == 0) {
                values.assign(count, Value{});
                return;
            }
            values.resize(count);
            const std::uint64_t* slot = rows.slots.data() + column.slot;
            // Steps from row to row within one feature: with 5 features, slot 3 reads the slots 3,
            // 8, 13 and so on.
            for (std::size_t r = 0; r < count; ++r, slot += table.count) {
                // A row whose text has id 2 gives 1 in the column of category 2 and 0 in the
                // feature's other columns.
                const std::uint64_t value =
                    column.source == Source::indicator ? (*slot == column.category ? 1 : 0) : *slot;
                values[r] = static_cast<Value>(value);
            }
        };
        switch (typed.type) {
            case ColumnType::u64:
                fill(typed.u);
                break;
            case ColumnType::i64:
                fill(typed.i);
                break;
            case ColumnType::f64:
                fill(typed.d);
                break;
        }
    }
}

void TypedRows::clear() {
    // Ids start again at 1, so the next batch has indicator columns only for its own texts.
    state_->rows.slots.clear();
    for (TextIds& texts : state_->rows.texts)
        texts.truncate(0);
}

}  // namespace netfeat
