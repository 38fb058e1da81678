/*
 * Runs events one after another through the context windows and hands back each one's cells,
 * reusing one parser and one row buffer; own_document() parses only where the caller has no parse.
 */
#include "reader/context_set.h"

#include "features/event_facts.h"

namespace nfreader {

const simdjson::dom::element* own_document(std::string_view event,
                                           const simdjson::dom::element* doc,
                                           simdjson::dom::parser& parser,
                                           simdjson::dom::element& own) {
    if (doc != nullptr)
        return doc;
    // The third argument lets simdjson copy the text to a padded buffer, as the view may lack
    // padding.
    if (parser.parse(event.data(), event.size(), true).get(own) || !own.is_object())
        return nullptr;
    return &own;
}

ContextSet::ContextSet(const netfeat::features::ContextSettings& settings)
    : windows_(settings), row_(windows_.columns().size()) {}

const std::vector<netfeat::features::Cell>& ContextSet::add(std::string_view event,
                                                            const simdjson::dom::element* doc) {
    simdjson::dom::element own;
    netfeat::features::ContextEvent facts;
    // Without an object the facts keep their defaults, but the event still goes through the
    // windows.
    if (const simdjson::dom::element* d = own_document(event, doc, parser_, own))
        netfeat::features::read_context_event(*d, facts);
    windows_.next(facts, row_.data());
    return row_;
}

}  // namespace nfreader
