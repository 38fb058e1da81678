/*
 * Reads members and numbers out of parsed JSON under fixed rules for absent, mistyped and
 * out-of-range values. The member readers return references into the caller's document, or to
 * shared empty values when the member is absent, so nothing is copied. Where a type is wrong they
 * mostly let the JSON library raise its own error by asking for the impossible conversion. The
 * text length reader builds on the 32-bit reader and turns content errors into 0.
 */
#include "events/accessors.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace netfeat {

namespace {

// A static, so that the reference returned for an absent member outlives the call.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

}  // namespace

std::size_t decimal_length(std::int32_t v) {
    // Widened to 64 bits first, because -2^31 has no positive counterpart in 32 bits. For -120 the
    // sign makes the length 2 and two divisions make it 4; 0 gives 1.
    std::int64_t magnitude = v;
    std::size_t length = 1;
    if (magnitude < 0) {
        magnitude = -magnitude;
        ++length;
    }
    while (magnitude >= 10) {
        magnitude /= 10;
        ++length;
    }
    return length;
}

const Json& member_or_empty_object(const Json& record, const char* key) {
    if (!record.is_object()) {
        // Raises the type error 306 that reading a member of a non-object gives.
        (void)record.value(key, Json::object());
    }
    const auto it = record.find(key);
    // A member that is present but null comes back as null, not as the empty object.
    return it == record.end() ? empty_object() : *it;
}

const std::string& string_member_or_empty(const Json& container, const char* key) {
    if (!container.is_object()) {
        (void)container.value(key, std::string());  // raises 306
    }
    const auto it = container.find(key);
    if (it == container.end())
        return empty_text();
    if (!it->is_string()) {
        (void)it->get<std::string>();  // raises 302 with the member's type name
    }
    return it->get_ref<const std::string&>();
}

std::uint64_t read_counter(const Json& container, const char* key) {
    if (!container.is_object())
        throw std::invalid_argument("Counter container must be an object");
    const auto it = container.find(key);
    if (it == container.end())
        return 0;
    // Tested before the signed case, because is_number_integer is true for unsigned values too,
    // and 2^63 read as a signed number would turn negative and be refused.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0)
            return static_cast<std::uint64_t>(v);
    }
    throw std::invalid_argument(std::string("Expected a non-negative uint64 integer: ") + key);
}

std::int32_t read_int32(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            // Going through uint32 drops the high bits: 4294967295 becomes -1, and 4294967296
            // becomes 0.
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(value.get<std::uint64_t>()));
        case Json::value_t::number_integer:
            return static_cast<std::int32_t>(
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get<std::int64_t>())));
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // Truncation toward zero lands inside the 32-bit range exactly
            // for -2^31 - 1 < d < 2^31; the test is false for NaN too.
            if (d > -2147483649.0 && d < 2147483648.0)
                return static_cast<std::int32_t>(d);
            // Converting a double outside the range is undefined in C++, so 3e9 and NaN get this
            // fixed value instead.
            return std::numeric_limits<std::int32_t>::min();
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            return value.get<std::int32_t>();  // raises 302 "type must be number, but is ..."
    }
}

std::size_t field_text_length(const Json& container, const std::string& key) {
    try {
        if (!container.is_object())
            return 0;
        const auto it = container.find(key);
        if (it == container.end() || it->is_null())
            return 0;
        if (it->is_string())
            return it->get_ref<const std::string&>().size();
        // The length follows the wrapped value, not the digits in the text: 4294967295 reads as -1
        // and gives 2.
        if (it->is_number_integer())
            return decimal_length(read_int32(*it));
        // Doubles, booleans, arrays and objects end up here; true gives 4.
        return it->dump().size();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this handler has to come before the
        // general one.
        throw;  // no memory is a failed call, never a length of 0
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace netfeat
