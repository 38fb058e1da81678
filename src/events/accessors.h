// Reading and shaping rules shared by the extractors and the batch summary.
//
// Lists are walked as JSON ranges: `for (const Json& e : list)` visits the
// elements of an array in order, the member values of an object in
// ascending byte order of their names, nothing for null, and any other
// value once. Every reader here raises the dependency's exceptions (or
// std::invalid_argument for counters); only field_text_length never fails
// on content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "events/document.h"

namespace netfeat {

// The protocol sections of an event record, in table order.
inline constexpr const char* kProtocols[] = {"flow", "http", "dns", "tls"};

// The member `key` of `record` whatever its type (null included), or an
// empty object when absent. `record` must be an object, otherwise the type
// error "cannot use value() with <type>" (306) is raised. The result refers
// into `record` (or to a shared empty object) and lives as long as it does.
const Json& member_or_empty_object(const Json& record, const char* key);
// A temporary record is refused: the result would refer into it.
const Json& member_or_empty_object(Json&& record, const char* key) = delete;

// The text of member `key`, or the empty text when absent. `container` must
// be an object (306 otherwise); a present member must be a string, else the
// type error "type must be string, but is <type>" (302), null included.
// The result refers into `container` (or to a shared empty text).
const std::string& string_member_or_empty(const Json& container, const char* key);
// A temporary container is refused: the result would refer into it.
const std::string& string_member_or_empty(Json&& container, const char* key) = delete;

// A non-negative integer member of up to 64 bits; 0 when absent.
// Throws std::invalid_argument "Counter container must be an object" for a
// container that is not an object, and "Expected a non-negative uint64
// integer: <key>" for a present member that is a negative integer, any
// double, or not a number at all.
std::uint64_t read_counter(const Json& container, const char* key);

// A number read as a signed 32-bit integer: integers keep their low 32 bits
// (two's complement), doubles are truncated toward zero (NaN and values
// outside the 32-bit range give INT32_MIN), true is 1 and false 0. Any other
// type raises "type must be number, but is <type>" (302).
std::int32_t read_int32(const Json& value);

// The number of characters of the decimal form of v, minus sign included.
std::size_t decimal_length(std::int32_t v);

// How long member `key` of `container` is as text: 0 when the container is
// not an object or the member is absent or null; a string's UTF-8 byte
// count; an integer's decimal length after keeping its low 32 bits (a minus
// sign counts); anything else, the length of its compact serialisation.
// Never raises on content (memory exhaustion still propagates).
std::size_t field_text_length(const Json& container, const std::string& key);

}  // namespace netfeat
