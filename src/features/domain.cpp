#include "features/domain.h"

#include <libpsl.h>

namespace netfeat::features {

namespace {

bool ipv4_literal(std::string_view name) {
    int dots = 0;
    for (const char c : name) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// A name the suffix list is asked about: not empty, no longer than a DNS
// name can be, no address, printable ASCII only (libpsl reads UTF-8 names;
// anything else is left whole).
bool plain_name(const std::string& name) {
    if (name.empty() || name.size() > 253 || ipv4_literal(name))
        return false;
    for (const char c : name) {
        if (c <= ' ' || c >= 0x7f)
            return false;
    }
    return true;
}

// The registrable domain's offset in `name`, or npos for none.
std::size_t registrable_at(const std::string& name) {
    if (!plain_name(name))
        return std::string::npos;
    const char* domain = psl_registrable_domain(psl_builtin(), name.c_str());
    return domain == nullptr ? std::string::npos : static_cast<std::size_t>(domain - name.c_str());
}

}  // namespace

void normal_name(std::string_view name, std::string& out) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    out.assign(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

std::string_view registered_domain(const std::string& name) {
    const std::size_t at = registrable_at(name);
    return at == std::string::npos ? std::string_view(name) : std::string_view(name).substr(at);
}

std::string_view domain_label(const std::string& name) {
    if (!plain_name(name))
        return {};
    // The longest public suffix of the list's ICANN part: its private part
    // names the hosting services whose customers' own labels come next
    // ("d3k2j4.cloudfront.net"), and those are the hosts' random names, not
    // a domain someone registered.
    std::size_t label = std::string::npos;  // where the label before `at` starts
    for (std::size_t at = 0; at < name.size();) {
        if (psl_is_public_suffix2(psl_builtin(), name.c_str() + at, PSL_TYPE_ICANN)) {
            if (label == std::string::npos)
                return {};  // the name is a public suffix
            return std::string_view(name).substr(label, at - 1 - label);
        }
        const std::size_t dot = name.find('.', at);
        if (dot == std::string::npos)
            break;
        label = at;
        at = dot + 1;
    }
    return {};
}

}  // namespace netfeat::features
