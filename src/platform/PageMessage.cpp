#include "KtSdk/PageMessage.h"

#include <exception>
#include <new>

#include <nlohmann/json.hpp>

const char* const PageMessage::TYPING_SUBTYPE = "session_typing";

namespace {

enum Field { SENDER, SUB_TYPE, CONTENT_TYPE, BODY, FIELDS };

// Reads the four members straight off the parser's events: inbound text is parsed on
// the reactor thread for every message, and building a whole JSON tree per message
// cost most of its time. Same rules as a tree: the top level must be an object, a
// member that is not a string takes its default, the last of duplicate members wins.
class PageMessageReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string values[FIELDS];
    bool present[FIELDS] = {false, false, false, false};
    bool object = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && pending_ >= 0) {
            values[pending_] = std::move(value);
            present[pending_] = true;
        }
        pending_ = -1;
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        pending_ = -1;
        if (depth_ == 1) {
            static const char* const names[FIELDS] = {"sender", "subType", "contentType", "body"};
            for (int i = 0; i < FIELDS; ++i) {
                if (name == names[i]) {
                    pending_ = i;
                }
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool scalar() {
        if (depth_ == 0) {
            return false;
        }
        forget();
        return true;
    }
    bool open(bool isObject) {
        if (depth_ == 0) {
            if (!isObject) {
                return false;
            }
            object = true;
        } else {
            forget();
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        pending_ = -1;
        return true;
    }
    // A member of ours given a value that is not a string takes its default.
    void forget() {
        if (depth_ == 1 && pending_ >= 0) {
            present[pending_] = false;
            values[pending_].clear();
        }
        pending_ = -1;
    }

    int depth_ = 0;
    int pending_ = -1;
};

}  // namespace

PageMessage::PageMessage() = default;
PageMessage::~PageMessage() = default;

Sptr<PageMessage> PageMessage::create() {
    try {
        return std::make_shared<PageMessage>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::string PageMessage::serialize() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sender"] = sender_;
    out["subType"] = subType_;
    out["contentType"] = contentType_;
    out["body"] = body_;
    // Bytes that are not UTF-8 are replaced, not thrown on; escaping keeps NUL out.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool PageMessage::parse(const std::string& content) {
    valid_ = false;
    try {
        // The content is text up to its first NUL, as REDO_Message::contentText() gives it.
        PageMessageReader reader;
        if (!nlohmann::json::sax_parse(content.c_str(), &reader) || !reader.object) {
            return false;
        }
        sender_ = reader.present[SENDER] ? std::move(reader.values[SENDER]) : std::string();
        subType_ = reader.present[SUB_TYPE] ? std::move(reader.values[SUB_TYPE]) : std::string();
        contentType_ = reader.present[CONTENT_TYPE] ? std::move(reader.values[CONTENT_TYPE])
                                                    : std::string("text/plain");
        body_ = reader.present[BODY] ? std::move(reader.values[BODY]) : std::string();
        valid_ = true;
    } catch (const std::exception&) {
        valid_ = false;
    }
    return valid_;
}
