// Scraping ktserver's metrics endpoint as Prometheus would: one HTTP GET with a deadline,
// and the samples of the text format by series ("name" or "name{labels}" as written).
#ifndef KTSDK_TESTS_METRICSSCRAPE_H
#define KTSDK_TESTS_METRICSSCRAPE_H

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kttest {

struct HttpReply {
    int status = 0;
    std::string headers;  // the header lines, as received
    std::string body;
};

// GET path from "host:port" (HTTP/1.0, so the server closes when done). False with the
// reason in *why when nothing whole came back within `timeout`.
bool httpGet(const std::string& hostPort, const std::string& path, HttpReply* reply,
             std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Any request line, for methods other than GET.
bool httpRequest(const std::string& hostPort, const std::string& requestLine, HttpReply* reply,
                 std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(10));

using Samples = std::map<std::string, double>;
// The samples of a text-format page; comment lines are skipped.
Samples parseSamples(const std::string& page);

// Series and the values they should have.
using Expected = std::vector<std::pair<std::string, double>>;
// What of `expected` the samples do not hold, a line each; empty when they hold it all.
std::string mismatches(const Samples& samples, const Expected& expected);

// Scrapes until `done` holds for the samples or `timeout` passes: the server counts on its
// own loop, a moment after what the test saw. The last samples go to *last.
bool scrapeUntil(const std::string& hostPort, const std::function<bool(const Samples&)>& done,
                 Samples* last, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kttest

#endif
