#include "ConnectionLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <KtSdk.h>

#include "CommandLine.h"

namespace ktchat {

namespace {

// The records, as the library writes them:
//   KtSdk, [status = Connect to server failed, serverHost = H:P, id = N, errno = E]
//   KtSdk, [status = Login refused, id = N, verdict = TEXT]
//   KtSdk, [status = TLS certificate refused, serverHost = H:P, id = N, reason = TEXT]
//   KtSdk, [status = TLS handshake failed, serverHost = H:P, id = N, reason = TEXT]
const char kUnreachable[] = "KtSdk, [status = Connect to server failed,";
const char kCertificateRefused[] = "KtSdk, [status = TLS certificate refused,";
const char kHandshakeFailed[] = "KtSdk, [status = TLS handshake failed,";
const char kRefused[] = "KtSdk, [status = Login refused,";

bool startsWith(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// The value of "key = value" in a record, up to the next ',' or ']'.
std::string field(const char* line, const char* key) {
    const std::string text = line;
    const std::string marker = std::string(key) + " = ";
    const size_t start = text.find(marker);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t from = start + marker.size();
    const size_t end = text.find_first_of(",]", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void printLine(ACE_Log_Priority, const char* line, void*) {
    std::fprintf(stderr, "%s\n", line);
}

void discardLine(ACE_Log_Priority, const char*, void*) {}

}  // namespace

ConnectionLog::ConnectionLog(bool forward) : forward_(forward) {
    KtSdk_SetLogSink(sink, this);
}

ConnectionLog::~ConnectionLog() {
    KtSdk_SetLogSink(forward_ ? printLine : discardLine, nullptr);
}

void ConnectionLog::sink(ACE_Log_Priority priority, const char* line, void* context) {
    ConnectionLog* self = static_cast<ConnectionLog*>(context);
    if (line == nullptr) {
        return;
    }
    self->note(line);
    if (self->forward_) {
        printLine(priority, line, nullptr);
    }
}

void ConnectionLog::note(const char* line) {
    if (startsWith(line, kUnreachable)) {
        const std::string error = field(line, "errno");
        std::lock_guard<std::mutex> lock(mutex_);
        cause_ = Cause::Unreachable;
        server_ = field(line, "serverHost");
        error_ = std::atoi(error.c_str());
    } else if (startsWith(line, kCertificateRefused) || startsWith(line, kHandshakeFailed)) {
        std::lock_guard<std::mutex> lock(mutex_);
        cause_ = Cause::TlsFailed;
        server_ = field(line, "serverHost");
        // A server that does not speak TLS answers a ClientHello by closing, or with
        // bytes that are no TLS record: the handshake fails, while a certificate refused
        // means TLS was spoken.
        reason_ = startsWith(line, kCertificateRefused)
                      ? "its certificate was refused: " + field(line, "reason")
                      : field(line, "reason") + "; the server may not speak TLS";
    } else if (startsWith(line, kRefused)) {
        std::lock_guard<std::mutex> lock(mutex_);
        cause_ = Cause::LoginRefused;
    }
}

void ConnectionLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    cause_ = Cause::None;
    server_.clear();
    error_ = 0;
    reason_.clear();
}

std::string ConnectionLog::explain(const std::string& user, int* exitCode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (cause_) {
        case Cause::Unreachable:
            *exitCode = ktcli::kExitUnreachable;
            return "cannot reach the server at " + server_ +
                   (error_ != 0 ? std::string(" (") + std::strerror(error_) + ")" : std::string());
        case Cause::TlsFailed:
            *exitCode = ktcli::kExitUnreachable;
            return "TLS with the server at " + server_ + " failed: " + reason_;
        case Cause::LoginRefused:
            *exitCode = ktcli::kExitLoginRefused;
            return "login refused for user " + user + " (wrong user name or password?)";
        case Cause::None:
            break;
    }
    return std::string();
}

}  // namespace ktchat
