/*
 * Turns the text of a JSON array into lines, one element a line. split_array() first cuts out the
 * elements' own texts with simdjson; if it refuses, event_lines() starts over with parse_text()
 * and writes each element anew with dump(). Both paths end in add_line(). If the second one throws
 * too, the message goes to `failure`, except when memory ran out.
 */
#include "reader/event_array.h"

#include <simdjson.h>

#include <exception>
#include <new>

#include "events/document.h"

namespace nfreader {

namespace {

void add_line(std::string& lines, std::string_view event) {
    const std::size_t at = lines.size();
    lines.append(event.data(), event.size());
    // In valid JSON a raw line break can only stand between tokens, since strings must escape it,
    // so a space leaves the value unchanged.
    for (std::size_t i = at; i < lines.size(); ++i)
        if (lines[i] == '\n')
            lines[i] = ' ';
    lines += '\n';
}

// The elements' own texts, through simdjson; false when it does not take
// the text as one valid array (the exact path then decides).
bool split_array(std::string_view text, std::string& lines) {
    // Declared outside the block because both parsers read this copy, and the views cut from it
    // point into it.
    const simdjson::padded_string padded(text);
    {
        // The on-demand parser checks only what it walks: the whole text is
        // validated first.
        simdjson::dom::parser dom;
        simdjson::dom::element doc;
        if (dom.parse(padded).get(doc) || !doc.is_array())
            return false;
    }
    namespace od = simdjson::ondemand;
    od::parser parser;
    od::document doc;
    od::array items;
    if (parser.iterate(padded).get(doc) || doc.get_array().get(items))
        return false;
    for (auto item : items) {
        od::value value;
        od::json_type type;
        if (item.get(value) || value.type().get(type))
            return false;
        std::string_view event;
        if (type == od::json_type::object) {
            od::object object;
            if (value.get_object().get(object) || object.raw_json().get(event))
                return false;
        } else if (type == od::json_type::array) {
            od::array array;
            if (value.get_array().get(array) || array.raw_json().get(event))
                return false;
        } else {
            event = value.raw_json_token();
        }
        // A scalar's raw token can carry the white space after it: in "[1 , 2]" the first is "1 "
        // and becomes "1".
        while (!event.empty() && (event.back() == ' ' || event.back() == '\t' ||
                                  event.back() == '\r' || event.back() == '\n'))
            event.remove_suffix(1);
        add_line(lines, event);
    }
    return true;
}

}  // namespace

EventLines event_lines(std::string_view text) {
    EventLines out;
    if (!split_array(text, out.lines)) {
        // split_array() may have added lines before it failed, and keeping them would repeat
        // events.
        out.lines.clear();
        try {
            const netfeat::Document events = netfeat::parse_text(std::string(text).c_str());
            for (const netfeat::Json& event : *events)
                add_line(out.lines, event.dump());
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            out.lines.clear();
            out.failure = e.what();
        }
    }
    // An empty array gives one empty line; no lines at all then means a failure.
    if (out.lines.empty() && out.failure.empty())
        out.lines = "\n";
    return out;
}

}  // namespace nfreader
