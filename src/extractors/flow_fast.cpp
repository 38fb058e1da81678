// Fast path of the flow extractor: reads each event's "flow" counters and
// texts from simdjson documents, batch by batch, and writes the rows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "boundary/dispatch.h"
#include "events/fast_json.h"

namespace netfeat::fast {

namespace {

// Also the split point of kFlowMembers: entries below this index are counters, and the two from it
// on are texts.
constexpr std::size_t kCounters = 5;
// The row's members in byte order: the counters come first, then the
// "reason_" columns, then the "state_" columns.
constexpr std::string_view kCounterKeys[kCounters] = {
    "\"age\":", ",\"bytes_toclient\":", ",\"bytes_toserver\":", ",\"pkts_toclient\":",
    ",\"pkts_toserver\":"};
// Plain names for matching a caller's column list. An index found here is used directly on
// Record::counters, so this order must stay that of kCounterKeys and of the first five entries of
// kFlowMembers.
constexpr std::string_view kCounterNames[kCounters] = {"age", "bytes_toclient", "bytes_toserver",
                                                       "pkts_toclient", "pkts_toserver"};

// Positions matter: read_record stores entries 0 to 4 in Record::counters under the same index,
// and takes entry 5 as the state and entry 6 as the reason.
constexpr std::string_view kFlowMembers[] = {
    "age", "bytes_toclient", "bytes_toserver", "pkts_toclient", "pkts_toserver", "state", "reason"};

constexpr std::uint32_t kNoText = 0;  // the empty text, never a category

// Holds numbers only, no views into a parsed document, so records stay usable after the next batch
// is parsed and after the parser is given back.
struct Record {
    std::uint64_t counters[kCounters];
    // Ids from two separate TextIds, so the same number in both fields does not mean the same
    // text. An absent or empty text is kNoText.
    std::uint32_t state;
    std::uint32_t reason;
};

// Distinct texts, numbered from 1 in order of appearance.
class TextIds {
  public:
    // The candidate id is the current count plus one, and emplace drops it when the text is
    // already known. The texts "new", "closed", "new" therefore give 1, 2, 1.
    std::uint32_t id(std::string_view text) {
        if (text.empty())
            return kNoText;
        const auto [it, added] =
            ids_.emplace(std::string(text), static_cast<std::uint32_t>(texts_.size() + 1));
        // The pointer to the map's key stays valid as the map grows, because rehashing an
        // unordered_map does not move its elements.
        if (added)
            texts_.push_back(&it->first);
        return it->second;
    }
    // Needs an id that id() returned for a non-empty text; kNoText would index before the first
    // element.
    const std::string& text(std::uint32_t id) const { return *texts_[id - 1]; }
    std::size_t size() const { return texts_.size(); }

  private:
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<const std::string*> texts_;
};

// False when the event is not read with certainty.
bool read_record(dom::element event, TextIds& states, TextIds& reasons, Record& r) {
    if (event.type() != dom::element_type::OBJECT)
        return false;
    static constexpr std::string_view kSection[] = {"flow"};
    dom::element section[1];
    bool has_section[1];
    last_members(event.get_object().value_unsafe(), kSection, section, has_section);
    // Must come before the early return below: the caller passes an uninitialised record, and zero
    // is both the value of an absent counter and kNoText.
    std::memset(&r, 0, sizeof r);
    // An event without the section still gives a row, all zeros, in line with section_required
    // being false in kFlowTable.
    if (!has_section[0])
        return true;
    if (section[0].type() != dom::element_type::OBJECT)
        return false;
    dom::element values[7];
    bool found[7];
    last_members(section[0].get_object().value_unsafe(), kFlowMembers, values, found);
    for (std::size_t i = 0; i < kCounters; ++i) {
        if (found[i] && !counter_value(values[i], r.counters[i]))
            return false;
    }
    // A state or reason that is present but not a text, null included, declines the whole call;
    // only an absent one counts as no text.
    for (std::size_t i = 5; i < 7; ++i) {
        if (found[i] && values[i].type() != dom::element_type::STRING)
            return false;
    }
    if (found[5])
        r.state = states.id(values[5].get_string().value_unsafe());
    if (found[6])
        r.reason = reasons.id(values[6].get_string().value_unsafe());
    return true;
}

// One indicator family: the categories in byte order with their key texts.
struct Indicators {
    std::vector<std::uint32_t> ids;  // sorted by text
    std::vector<std::string> keys;   // ",\"<prefix><category>\":"
};

// Call it once all events are read, since a later event can still add a category. Sorting by text
// alone also sorts the full column names, as they share one prefix. With "new" as 1 and "closed"
// as 2, ids becomes 2, 1 and the keys name "state_closed", then "state_new".
Indicators indicators(const TextIds& texts, const char* prefix) {
    Indicators ind;
    for (std::uint32_t id = 1; id <= texts.size(); ++id)
        ind.ids.push_back(id);
    std::sort(ind.ids.begin(), ind.ids.end(),
              [&](std::uint32_t a, std::uint32_t b) { return texts.text(a) < texts.text(b); });
    for (std::uint32_t id : ind.ids) {
        // The comma can be unconditional because a full row always writes the counters first.
        std::string key(",");
        append_quoted(key, prefix + texts.text(id));
        key.push_back(':');
        ind.keys.push_back(std::move(key));
    }
    return ind;
}

// Writes a member for every category of the batch, so all rows have the same columns. At most one
// of them is 1, and a value of kNoText makes them all 0.
template <class Sink>
void write_indicators(Sink& sink, const Indicators& ind, std::uint32_t value) {
    for (std::size_t i = 0; i < ind.ids.size(); ++i) {
        sink.put(ind.keys[i]);
        sink.put(ind.ids[i] == value ? '1' : '0');
    }
}

// Where a listed column's value comes from.
struct Listed {
    std::string key;  // separator, quoted name, colon
    enum { kZero, kCounter, kState, kReason } source;
    // Has no meaning for kZero.
    std::uint32_t index;  // counter index or category id
};

// Resolves each requested name once, so that writing a row needs no text lookups. The set supplies
// the names without duplicates and in byte order, which becomes the order of the row's members.
// The lookup maps hold views of strings owned by the two TextIds.
std::vector<Listed> listed_columns(const std::set<std::string>& names, const TextIds& states,
                                   const TextIds& reasons) {
    std::unordered_map<std::string_view, std::uint32_t> state_ids, reason_ids;
    for (std::uint32_t id = 1; id <= states.size(); ++id)
        state_ids.emplace(states.text(id), id);
    for (std::uint32_t id = 1; id <= reasons.size(); ++id)
        reason_ids.emplace(reasons.text(id), id);
    std::vector<Listed> listed;
    for (const std::string& name : names) {
        // The column starts as kZero, so a name that matches nothing below is still written, with
        // 0 in every row. Only the first column goes without a comma, as it follows the opening
        // brace.
        Listed column{listed.empty() ? "" : ",", Listed::kZero, 0};
        append_quoted(column.key, name);
        column.key.push_back(':');
        const std::string_view n(name);
        for (std::uint32_t i = 0; i < kCounters; ++i) {
            if (n == kCounterNames[i]) {
                column.source = Listed::kCounter;
                column.index = i;
            }
        }
        // With "new" numbered 1, the name "state_new" becomes kState with index 1. A category the
        // batch lacks stays kZero, and so does the bare prefix, because the empty text never gets
        // an id.
        if (n.substr(0, 6) == "state_") {
            const auto it = state_ids.find(n.substr(6));
            if (it != state_ids.end()) {
                column.source = Listed::kState;
                column.index = it->second;
            }
        } else if (n.substr(0, 7) == "reason_") {
            const auto it = reason_ids.find(n.substr(7));
            if (it != reason_ids.end()) {
                column.source = Listed::kReason;
                column.index = it->second;
            }
        }
        listed.push_back(std::move(column));
    }
    return listed;
}

}  // namespace

// Returning false leaves the call to the exact path. Every such return comes before write_exact,
// so a declined call has written nothing to out.
bool extract_flow_features_json(const char* events, const char* columns, FastOutput& out) {
    const std::size_t length = std::strlen(events);
    std::size_t open, close;
    if (!whole_text_array(events, length, open, close))
        return false;  // not an array, or a byte-order mark: the exact path decides

    // Stays empty both for a null list and for a list that names nothing; either way the full rows
    // are written.
    std::set<std::string> names;
    if (columns != nullptr) {
        ColumnList list;
        read_column_list(columns, list);
        // Checked before any event is read, since a name that is not a text must fail the call
        // even when there are no events.
        if (!list.all_strings)
            return false;
        names = std::move(list.names);
    }

    TextIds states, reasons;
    std::vector<Record> records;
    {
        // The scope ends the lease before the rows are written, which is possible because the
        // records and text tables own all they need. The parser is declared first so that it
        // outlives the batches using it.
        ParserLease parser;
        ArrayBatches batches(events, open, close, *parser);
        dom::array batch;
        while (batches.next(batch)) {
            for (dom::element event : batch) {
                Record r;
                if (!read_record(event, states, reasons, r))
                    return false;
                records.push_back(r);
            }
        }
        // The end of the loop alone does not tell a finished array from a failed read, so records
        // gathered so far may be incomplete.
        if (batches.failed())
            return false;
    }
    if (records.empty())
        return false;  // the exact path writes the empty-list notice

    // Built once from the texts of all batches, so a category first seen in the last event still
    // has a column in the first row.
    const Indicators state_columns = indicators(states, "state_");
    const Indicators reason_columns = indicators(reasons, "reason_");
    const std::vector<Listed> listed = listed_columns(names, states, reasons);
    // The writer changes nothing it captures and keeps `first` local, so every run over a sink
    // yields the same text.
    write_exact(out, [&](auto& sink) {
        sink.put('[');
        bool first = true;
        for (const Record& r : records) {
            if (!first)
                sink.put(',');
            first = false;
            sink.put('{');
            // A list whose names are all unknown is not empty: it takes the other branch and gives
            // rows of zeros.
            if (listed.empty()) {
                for (std::size_t i = 0; i < kCounters; ++i) {
                    sink.put(kCounterKeys[i]);
                    sink.uint(r.counters[i]);
                }
                write_indicators(sink, reason_columns, r.reason);
                write_indicators(sink, state_columns, r.state);
            } else {
                for (const Listed& column : listed) {
                    sink.put(column.key);
                    switch (column.source) {
                        case Listed::kZero:
                            sink.put('0');
                            break;
                        case Listed::kCounter:
                            sink.uint(r.counters[column.index]);
                            break;
                        case Listed::kState:
                            sink.put(r.state == column.index ? '1' : '0');
                            break;
                        case Listed::kReason:
                            sink.put(r.reason == column.index ? '1' : '0');
                            break;
                    }
                }
            }
            sink.put('}');
        }
        sink.put(']');
    });
    return true;
}

}  // namespace netfeat::fast
