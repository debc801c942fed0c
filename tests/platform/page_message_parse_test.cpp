// PageMessage reads its members straight off the JSON parser's events; it must agree
// with what a whole parsed tree says, on every kind of content.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KtSdk/PageMessage.h"

namespace {

// The strings count only when valid is true; for refused input the test compares validity alone.
struct Expected {
    bool valid;
    std::string sender, subType, contentType, body;
};

// The rules stated on a whole tree: an object, string members or their defaults.
Expected fromTree(const std::string& text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    // Well-formed JSON such as 42 or an array is refused too, because members exist only in an
    // object.
    if (j.is_discarded() || !j.is_object()) {
        return {false, "", "", "", ""};
    }
    // The tree keeps the last of duplicate keys, so {"body":"x","body":7} yields the empty
    // default, not "x": the later number replaces the string and then fails the type test.
    auto get = [&](const char* key, const char* fallback) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    // contentType is the one member whose default is not empty.
    return {true, get("sender", ""), get("subType", ""), get("contentType", "text/plain"),
            get("body", "")};
}

TEST(PageMessageParseTest, AgreesWithAWholeTree) {
    const std::vector<std::string> inputs = {
        R"({"sender":"bob","subType":"session_typing","contentType":"text/html","body":"hi"})",
        R"({})",
        R"({"body":"x","body":"last"})",
        R"({"body":"x","body":7})",
        R"({"body":{"sender":"inner","body":"inner"},"sender":"outer"})",
        R"({"sender":["a","b"],"subType":null,"contentType":true,"body":1.5})",
        R"({"unknown":{"deep":[1,{"body":"no"}]},"body":"yes"})",
        R"({"body":"caf\u00e9 \"quoted\" \\ slash"})",
        R"(["sender","bob"])",
        R"("just a string")",
        R"(42)",
        R"(null)",
        R"({"body":"a"} trailing)",
        R"({"body":"unterminated)",
        R"({"body":"a",})",
        "",
        R"(   {"sender" : "spaced" }   )",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        // A new object for each input keeps one case's members from showing up in the next.
        Sptr<PageMessage> page = PageMessage::create();
        const Expected want = fromTree(input);
        EXPECT_EQ(want.valid, page->parse(input));
        // isValid has to repeat what parse returned, for refused input as well.
        EXPECT_EQ(want.valid, page->isValid());
        if (want.valid) {
            EXPECT_EQ(want.sender, page->getSender());
            EXPECT_EQ(want.subType, page->getMessageSubType());
            EXPECT_EQ(want.contentType, page->getContentType());
            EXPECT_EQ(want.body, page->getBody());
        }
    }
}

}  // namespace
