/*
 * Sends JSON requests over a raw connection and turns what comes back into JSON or plain values,
 * recording mismatches as test failures. The request helpers all go through `call`, which takes
 * the very next frame as the response, so notices still unread on that connection must be read
 * first.
 */
#include "ControlRequests.h"

#include <gtest/gtest.h>

#include "REDO_Message.h"
#include "Wire.h"

namespace kttest {

ControlRequests::Json ControlRequests::call(RawClient& c, int type, Json request) {
    // The parameter is a copy, so the caller's JSON keeps its own fields. One counter serves every
    // client passed in.
    request["reqId"] = std::to_string(++reqId_);
    EXPECT_TRUE(c.send(ktserver::frame::encode(type, request.dump())));
    const auto response = c.recvFrame();
    EXPECT_TRUE(response);
    if (!response) {
        return Json();
    }
    EXPECT_EQ(response->type, type + 1);
    const Json body = Json::parse(response->content, nullptr, false);
    EXPECT_TRUE(body.is_object()) << response->content;
    EXPECT_EQ(body.value("reqId", ""), std::to_string(reqId_)) << response->content;
    return body;
}

std::string ControlRequests::create(RawClient& c) {
    const Json r = call(c, MT_CREATE_CONF,
                        {{"confType", "text"}, {"confSubject", "weekly"}, {"saveHistory", false}});
    // A reply without returnValue reads as -1 and fails like a refusal.
    EXPECT_EQ(r.value("returnValue", -1), 0);
    return r.value("confId", "");
}

ControlRequests::Json ControlRequests::add(RawClient& c, const std::string& confId,
                                           const std::string& who) {
    // `participants` is a list holding one object, and its `roles` a list holding one string.
    return call(
        c, MT_ADD_PARTICIPANT,
        {{"confId", confId}, {"participants", {{{"partId", who}, {"roles", {"participator"}}}}}});
}

ControlRequests::Json ControlRequests::remove(RawClient& c, const std::string& confId,
                                              const std::string& who) {
    return call(c, MT_REMOVE_PARTICIPANT, {{"confId", confId}, {"partId", who}});
}

std::vector<std::string> ControlRequests::participants(RawClient& c, const std::string& confId) {
    const Json list = call(c, MT_LIST_PARTICIPANT, {{"confId", confId}});
    std::vector<std::string> ids;
    if (list.value("returnValue", -1) == 0 && list.contains("participants")) {
        for (const Json& p : list["participants"]) {
            ids.push_back(p.value("partId", ""));
        }
    }
    return ids;
}

// A wrong type is recorded as a failure, yet the content is still parsed and returned.
ControlRequests::Json ControlRequests::notice(const std::optional<RawFrame>& f) {
    EXPECT_TRUE(f);
    if (!f) {
        return Json();
    }
    EXPECT_EQ(f->type, MT_NOTIFY);
    return Json::parse(f->content, nullptr, false);
}

}  // namespace kttest
