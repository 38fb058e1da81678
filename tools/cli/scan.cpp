#include "scan.h"

#include <nlohmann/json.hpp>

namespace nfcli {

namespace {

using Json = nlohmann::json;

enum class TopKey : std::uint8_t { other, event_type, dns, src_ip, flow };
enum class FlowKey : std::uint8_t { other, state, reason };

// SAX handler: validates by being driven through the whole line and notes
// the members routing needs. Returning false stops the parse.
class Handler {
  public:
    Handler(LineFacts& facts, bool want_flow) : facts_(facts), want_flow_(want_flow) {}

    std::string stop_reason;
    std::string parse_message;
    std::size_t parse_position = 0;

    bool null() { return value("null"); }
    bool boolean(bool) { return value("a boolean"); }
    bool number_integer(Json::number_integer_t) { return value("a number"); }
    bool number_unsigned(Json::number_unsigned_t) { return value("a number"); }
    bool number_float(Json::number_float_t, const std::string&) { return value("a number"); }
    bool binary(Json::binary_t&) { return value("binary data"); }

    bool string(std::string& s) {
        if (depth_ == 0)
            return not_object("a string");
        if (depth_ == 1) {
            switch (top_key_) {
                case TopKey::event_type:
                    facts_.has_event_type = true;
                    facts_.proto = proto_from_name(s);
                    break;
                case TopKey::dns:
                    facts_.dns_object = false;
                    break;
                case TopKey::src_ip:
                    facts_.has_src_ip = true;
                    facts_.src_ip = std::move(s);
                    break;
                case TopKey::flow:
                    clear_flow();
                    break;
                case TopKey::other:
                    break;
            }
        } else if (depth_ == 2 && in_flow_) {
            if (flow_key_ == FlowKey::state)
                facts_.state = std::move(s);
            else if (flow_key_ == FlowKey::reason)
                facts_.reason = std::move(s);
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (depth_ == 1) {
            top_value_other();
            if (top_key_ == TopKey::dns)
                facts_.dns_object = true;
            else if (top_key_ == TopKey::flow) {
                clear_flow();
                in_flow_ = true;
            }
        } else if (depth_ == 2 && in_flow_) {
            flow_value_other();
        }
        return enter();
    }
    bool start_array(std::size_t) {
        if (depth_ == 0)
            return not_object("an array");
        value_in_container();
        return enter();
    }
    bool end_object() {
        --depth_;
        if (depth_ == 1)
            in_flow_ = false;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }

    bool key(std::string& k) {
        if (depth_ == 1) {
            if (k == "event_type")
                top_key_ = TopKey::event_type;
            else if (k == "dns")
                top_key_ = TopKey::dns;
            else if (k == "src_ip")
                top_key_ = TopKey::src_ip;
            else if (k == "flow")
                top_key_ = TopKey::flow;
            else
                top_key_ = TopKey::other;
        } else if (depth_ == 2 && in_flow_) {
            if (k == "state")
                flow_key_ = want_flow_ ? FlowKey::state : FlowKey::other;
            else if (k == "reason")
                flow_key_ = want_flow_ ? FlowKey::reason : FlowKey::other;
            else
                flow_key_ = FlowKey::other;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        parse_position = position;
        parse_message = ex.what();
        return false;
    }

  private:
    bool value(const char* kind) {
        if (depth_ == 0)
            return not_object(kind);
        value_in_container();
        return true;
    }
    // A value other than a text or an object, or an array.
    void value_in_container() {
        if (depth_ == 1)
            top_value_other();
        else if (depth_ == 2 && in_flow_)
            flow_value_other();
    }
    void top_value_other() {
        switch (top_key_) {
            case TopKey::event_type:
                facts_.has_event_type = false;
                facts_.proto = Proto::other;
                break;
            case TopKey::dns:
                facts_.dns_object = false;
                break;
            case TopKey::src_ip:
                facts_.has_src_ip = false;
                facts_.src_ip.clear();
                break;
            case TopKey::flow:
                clear_flow();
                break;
            case TopKey::other:
                break;
        }
    }
    void flow_value_other() {
        if (flow_key_ == FlowKey::state)
            facts_.state.clear();
        else if (flow_key_ == FlowKey::reason)
            facts_.reason.clear();
    }
    void clear_flow() {
        facts_.state.clear();
        facts_.reason.clear();
    }
    bool enter() {
        if (++depth_ > kMaxLineDepth) {
            stop_reason = "nested deeper than " + std::to_string(kMaxLineDepth) + " levels";
            return false;
        }
        return true;
    }
    bool not_object(const char* kind) {
        stop_reason = std::string("not a JSON object but ") + kind;
        return false;
    }

    LineFacts& facts_;
    bool want_flow_;
    int depth_ = 0;
    TopKey top_key_ = TopKey::other;
    FlowKey flow_key_ = FlowKey::other;
    bool in_flow_ = false;
};

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax
// error while parsing value - invalid literal; last read: 'x'" becomes
// "syntax error while parsing value - invalid literal; last read: 'x'".
std::string parse_reason(const std::string& what) {
    const std::size_t column = what.find(", column ");
    if (column != std::string::npos) {
        const std::size_t colon = what.find(": ", column);
        if (colon != std::string::npos)
            return what.substr(colon + 2);
    }
    const std::size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace

bool trim_line(std::string_view& line) {
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.remove_prefix(3);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' ||
                             line.back() == '\n'))
        line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
    return i == line.size();
}

namespace {

bool full_parse(std::string_view line, LineFacts& facts, bool want_flow, std::string& error) {
    facts.clear();
    Handler handler(facts, want_flow);
    const bool ok = Json::sax_parse(line.begin(), line.end(), &handler,
                                    nlohmann::detail::input_format_t::json, true);
    if (ok)
        return true;
    if (!handler.stop_reason.empty())
        error = handler.stop_reason;
    else if (!handler.parse_message.empty())
        error = parse_reason(handler.parse_message) + " (column " +
                std::to_string(handler.parse_position) + ")";
    else
        error = "not a JSON object";
    return false;
}

}  // namespace

bool check_line(std::string_view line, LineFacts& facts, std::string& error) {
    return full_parse(line, facts, false, error);
}

bool LineScanner::scan(std::string_view line, LineFacts& facts, std::string& error) {
    facts.clear();
    if (fast_scan(line, facts, want_flow_texts_))
        return true;
    return full_parse(line, facts, want_flow_texts_, error);
}

}  // namespace nfcli
