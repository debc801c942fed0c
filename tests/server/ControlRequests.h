// Control requests from raw clients, for the tests that drive a conference server by
// hand: each request gets the next reqId, and its response must answer it (type + 1, same
// reqId). Test thread only.
#ifndef KTSERVER_TESTS_CONTROLREQUESTS_H
#define KTSERVER_TESTS_CONTROLREQUESTS_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawClient.h"

namespace kttest {

class ControlRequests {
  public:
    using Json = nlohmann::json;

    // One request and its response's content (null when none came).
    Json call(RawClient& c, int type, Json request);
    // A conference of type "text", subject "weekly"; its id.
    std::string create(RawClient& c);
    Json add(RawClient& c, const std::string& confId, const std::string& who);
    Json remove(RawClient& c, const std::string& confId, const std::string& who);
    // The participants' ids, empty when the list was refused.
    std::vector<std::string> participants(RawClient& c, const std::string& confId);
    // `f` must be a NOTIFY; its content.
    static Json notice(const std::optional<RawFrame>& f);

  private:
    int reqId_ = 0;
};

}  // namespace kttest

#endif
