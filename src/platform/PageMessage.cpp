#include "KtSdk/PageMessage.h"

#include <exception>
#include <new>

#include <nlohmann/json.hpp>

const char* const PageMessage::TYPING_SUBTYPE = "session_typing";

namespace {

std::string getString(const nlohmann::json& obj, const char* key, const char* fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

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
        const nlohmann::json obj = nlohmann::json::parse(content.c_str(), nullptr, false);
        if (obj.is_discarded() || !obj.is_object()) {
            return false;
        }
        sender_ = getString(obj, "sender", "");
        subType_ = getString(obj, "subType", "");
        contentType_ = getString(obj, "contentType", "text/plain");
        body_ = getString(obj, "body", "");
        valid_ = true;
    } catch (const std::exception&) {
        valid_ = false;
    }
    return valid_;
}
