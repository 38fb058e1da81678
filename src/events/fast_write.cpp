/*
 * Turns parsed simdjson values into canonical JSON text in a ByteBuffer. write() dispatches on the
 * value's type, and write_object() collects, sorts and deduplicates an object's members before
 * calling write() on the values it keeps, so the two recurse through nested input. Each depth
 * borrows its own member list from scratch(), and the list is reused by later objects at that
 * depth. serialised_length() runs the same writer into a temporary buffer and returns only its
 * size.
 */
#include "events/fast_write.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace netfeat::fast {

void ByteBuffer::reserve(std::size_t capacity) {
    // capacity_ is at least size_, so the subtraction in the call cannot wrap, and size_ + n
    // inside grow() equals the requested capacity.
    if (capacity > capacity_)
        grow(capacity - size_);
}

void ByteBuffer::grow(std::size_t n) {
    // Doubling keeps repeated short appends cheap, and size_ + n covers one large append: with 256
    // bytes full, one more byte gives 512, while 1000 more give 1256.
    const std::size_t capacity = std::max(capacity_ * 2, std::max(size_ + n, std::size_t{256}));
    std::unique_ptr<char[]> grown(new char[capacity]);
    // A new buffer's data_ is null, which memcpy must not be given even for zero bytes.
    if (size_ != 0)
        std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

void double_text(double v, std::string_view& text, char (&buffer)[64]) {
    if (!std::isfinite(v)) {
        text = "null";
        return;
    }
    // The buffer size of the exact path's serialiser.
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
    text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

std::vector<CanonicalWriter::Member>& CanonicalWriter::scratch(std::size_t depth) {
    if (scratch_.size() <= depth)
        scratch_.resize(depth + 1);
    return scratch_[depth];
}

void CanonicalWriter::object_with_flag(dom::object object, bool flag) {
    write_object(object, 0, &flag);
}

void CanonicalWriter::write(dom::element e, std::size_t depth) {
    switch (e.type()) {
        case dom::element_type::OBJECT:
            write_object(e.get_object().value_unsafe(), depth, nullptr);
            return;
        case dom::element_type::ARRAY: {
            out_.push_back('[');
            bool first = true;
            const dom::array items = e.get_array().value_unsafe();
            for (dom::element item : items) {
                if (!first)
                    out_.push_back(',');
                first = false;
                write(item, depth + 1);
            }
            out_.push_back(']');
            return;
        }
        case dom::element_type::STRING:
            append_quoted(out_, e.get_string().value_unsafe());
            return;
        case dom::element_type::INT64:
            append_int(out_, e.get_int64().value_unsafe());
            return;
        case dom::element_type::UINT64:
            append_uint(out_, e.get_uint64().value_unsafe());
            return;
        case dom::element_type::DOUBLE:
            append_double(out_, e.get_double().value_unsafe());
            return;
        case dom::element_type::BOOL:
            if (e.get_bool().value_unsafe())
                out_.append("true", 4);
            else
                out_.append("false", 5);
            return;
        case dom::element_type::NULL_VALUE:
            out_.append("null", 4);
            return;
    }
}

void CanonicalWriter::write_object(dom::object object, std::size_t depth, const bool* flag) {
    std::vector<Member>& members = scratch(depth);
    members.clear();
    std::size_t order = 0;
    for (dom::key_value_pair member : object) {
        if (flag != nullptr && member.key == "anomaly")
            continue;  // replaced by the flag below
        members.push_back(Member{member.key, member.value, order++});
    }
    // Byte order of the names; among equal names the last one wins.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // std::sort is not stable, so the order field breaks ties and puts the last duplicate at
        // the end of its run: b:1, a:2, b:3 sorts to a:2, b:1, b:3, and b:1 is skipped below.
        const int c = a.key.compare(b.key);
        return c < 0 || (c == 0 && a.order < b.order);
    });
    out_.push_back('{');
    bool first = true;
    bool flag_written = flag == nullptr;
    auto write_flag = [&] {
        if (!first)
            out_.push_back(',');
        first = false;
        out_.append(*flag ? "\"anomaly\":true" : "\"anomaly\":false");
        flag_written = true;
    };
    const std::size_t n = members.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && members[i + 1].key == members[i].key)
            continue;  // a later member of the same name wins
        // The flag goes in front of the first larger name, which keeps the byte order: between
        // members a and z, for example.
        if (!flag_written && members[i].key > std::string_view("anomaly"))
            write_flag();
        if (!first)
            out_.push_back(',');
        first = false;
        append_quoted(out_, members[i].key);
        out_.push_back(':');
        // The scratch vector of this depth stays valid while deeper levels
        // use their own.
        write(members[i].value, depth + 1);
    }
    // Reached when no name sorts after the flag's, as with an empty object, which becomes
    // {"anomaly":true} for a true flag.
    if (!flag_written)
        write_flag();
    out_.push_back('}');
}

std::size_t serialised_length(dom::element value) {
    ByteBuffer text;
    CanonicalWriter writer(text);
    writer.value(value);
    return text.size();
}

}  // namespace netfeat::fast
