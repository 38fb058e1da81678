// DNS names as the context and content sets read them: the normal form of
// a name and its registered domain by the Public Suffix List.
#pragma once

#include <string>
#include <string_view>

namespace netfeat::features {

// A DNS name as one value, into `out`: ASCII letters lowered, one final dot
// dropped.
void normal_name(std::string_view name, std::string& out);

// The registered domain of a normalised name by the Public Suffix List
// (libpsl's built-in copy): "www.bbc.co.uk" -> "bbc.co.uk". A name that is a
// public suffix, a single label, an address, or longer than a DNS name can
// be is its own domain. The view is into `name`.
std::string_view registered_domain(const std::string& name);

// The label a normalised name has just before its public suffix, by the
// ICANN part of the list ("bbc" of "www.bbc.co.uk", "cloudfront" of
// "d3k2j4.cloudfront.net"): the name someone registered. Empty for a name
// without one (a public suffix, an address, non-ASCII text). The view is
// into `name`.
std::string_view domain_label(const std::string& name);

}  // namespace netfeat::features
