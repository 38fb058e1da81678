#include "events/document.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "netfeat.h"

namespace netfeat {

namespace {

// nlohmann-json 3.11.2 reports a zero-byte text as an ordinary syntax error;
// later releases say that the input was empty. Callers match on that text,
// so every build reports the empty input the newer way, with the same
// exception type, id and position (line 1, column 1: the end of input was
// the first character read). Whitespace-only text keeps the ordinary message.
[[noreturn]] void throw_empty_input() {
    nlohmann::detail::position_t where;
    where.chars_read_total = 1;
    where.chars_read_current_line = 1;
    where.lines_read = 0;
    throw nlohmann::detail::parse_error::create(
        101, where,
        "attempting to parse an empty input; check that your input string or stream contains "
        "the expected JSON",
        nullptr);
}

// Builds the document exactly as Json::parse does, with two differences.
// It refuses input nested deeper than NETFEAT_MAX_DEPTH before building
// anything deeper: copying, comparing and serialising a document recurse
// once per level, and a few hundred thousand levels overflow the stack. And
// when a member name repeats, it dismantles the value it replaces, so that
// no allocation happens in that value's destructor.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(Json& root) : root_(root) {}

    bool null() { return add(nullptr), true; }
    bool boolean(bool value) { return add(value), true; }
    bool number_integer(Json::number_integer_t value) { return add(value), true; }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value), true; }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return add(value), true;
    }
    bool string(Json::string_t& value) { return add(std::move(value)), true; }
    bool binary(Json::binary_t& value) { return add(std::move(value)), true; }

    bool start_object(std::size_t) { return open(Json::object()), true; }
    bool start_array(std::size_t) { return open(Json::array()), true; }
    bool end_object() { return open_.pop_back(), true; }
    bool end_array() { return open_.pop_back(), true; }

    bool key(Json::string_t& name) {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        const auto [member, added] = members.try_emplace(std::move(name));
        if (!added)
            dismantle(member->second);  // the last value of a repeated name wins
        member_ = &member->second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    template <class Value>
    Json& add(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return root_;
        }
        if (auto* items = open_.back()->get_ptr<Json::array_t*>())
            return items->emplace_back(std::forward<Value>(value));
        *member_ = Json(std::forward<Value>(value));
        return *member_;
    }

    void open(Json&& container) {
        if (open_.size() >= NETFEAT_MAX_DEPTH)
            throw NestingTooDeep();
        Json& added = add(std::move(container));
        open_.push_back(&added);
    }

    Json& root_;
    std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
    Json* member_ = nullptr;   // where the value of the last member name goes
};

}  // namespace

NestingTooDeep::NestingTooDeep()
    : std::runtime_error("nesting limit exceeded: input nested deeper than " +
                         std::to_string(NETFEAT_MAX_DEPTH) + " arrays and objects") {}

Json parse_text(const char* text) {
    if (*text == '\0')
        throw_empty_input();
    Document result;  // what was built so far is dismantled when parsing fails
    DocumentBuilder builder(*result);
    Json::sax_parse(text, &builder);
    return result.take();
}

void dismantle(Json& doc) noexcept {
    if (auto* items = doc.get_ptr<Json::array_t*>()) {
        while (!items->empty()) {
            dismantle(items->back());
            items->pop_back();
        }
    } else if (auto* members = doc.get_ptr<Json::object_t*>()) {
        while (!members->empty()) {
            const auto last = std::prev(members->end());
            dismantle(last->second);
            members->erase(last);
        }
    }
    doc = nullptr;
}

int hand_out(std::string_view text, char** out) {
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    *out = buffer;
    if (buffer == nullptr)
        return NETFEAT_NO_MEMORY;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return NETFEAT_OK;
}

int hand_out(const Json& doc, char** out) {
    return hand_out(std::string_view(doc.dump()), out);
}

}  // namespace netfeat
