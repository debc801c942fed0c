/*
 * Turns a failure code, with the reason and detail the library gives during its callback, into
 * words for the user and an exit code. currentFailure takes the copy inside the callback, and the
 * other functions work from that FailureCause alone, so they can run after the callback has
 * returned. explainSetupFailure serves a create or join, describeLoss a connection lost later, and
 * describeCause a single step. routeLibraryLog stands apart: it decides where the library's own
 * records go.
 */
#include "FailureText.h"

#include <cstdio>

#include <KtSdk.h>

#include "CommandLine.h"
#include "ServerAddress.h"

namespace ktchat {

namespace {

std::string withDetail(const std::string& text, const std::string& detail) {
    return detail.empty() ? text : text + " (" + detail + ")";
}

// The part of "HOST:PORT" before the port.
std::string hostOf(const std::string& server) {
    // The last colon is the cut, so "a.example:5000" gives "a.example". With no colon rfind
    // returns npos and the whole string is kept.
    return server.substr(0, server.rfind(':'));
}

void printLine(ACE_Log_Priority, const char* line, void*) {
    // A null line is skipped, as "%s" must not be given one.
    if (line != nullptr) {
        std::fprintf(stderr, "%s\n", line);
    }
}

void discardLine(ACE_Log_Priority, const char*, void*) {}

}  // namespace

FailureCause currentFailure(int code) {
    FailureCause cause;
    cause.code = code;
    cause.reason = KtSdk_FailureReason();
    cause.detail = KtSdk_FailureDetail();
    return cause;
}

std::string describeCause(const FailureCause& cause, std::string (*describe)(int code)) {
    // The server's own refusals (2 to 8) say what happened themselves.
    const bool ours =
        cause.code == KTSDK_ERR_CONNECTION || cause.code == KTSDK_ERR_INVALID_RESPONSE;
    // For other codes, or when the library gave no reason, the caller's describe puts the code
    // into words.
    if (!ours || cause.reason == KTSDK_REASON_NONE) {
        return describe(cause.code);
    }
    return withDetail(KtSdk_ReasonText(cause.reason), cause.detail);
}

SetupVerdict explainSetupFailure(const FailureCause& cause, const std::string& user,
                                 const std::string& server) {
    switch (cause.reason) {
        case KTSDK_REASON_LOGIN_REFUSED:
            return {"login refused for user " + user + " (wrong user name or password?)",
                    ktcli::kExitLoginRefused};
        case KTSDK_REASON_TEMPORARY_REFUSED:
            return {
                withDetail("login refused for user " + user + " as a temporary user", cause.detail),
                ktcli::kExitLoginRefused};
        case KTSDK_REASON_CONNECTION_REFUSED:
        case KTSDK_REASON_UNREACHABLE:
            // The library's detail goes in the brackets if there is one. Without it an unreachable
            // server reads "(no answer)" and a refused port "(nothing listens there)".
            return {"cannot reach the server at " + server + " (" +
                        (!cause.detail.empty() ? cause.detail
                         : cause.reason == KTSDK_REASON_UNREACHABLE
                             ? std::string("no answer")
                             : std::string("nothing listens there")) +
                        ")",
                    ktcli::kExitUnreachable};
        case KTSDK_REASON_NAME_NOT_RESOLVED: {
            // The library only says that the name did not resolve; the resolver says why.
            std::string problem;
            const std::string host = hostOf(server);
            // When this second lookup succeeds there is no resolver error to quote, so the line
            // falls back on what the library found.
            if (hostResolves(host, &problem)) {
                problem = "unknown host " + host + " (the name did not resolve)";
            }
            return {problem, ktcli::kExitUnreachable};
        }
        case KTSDK_REASON_CERTIFICATE_REFUSED:
            return {"TLS with the server at " + server +
                        " failed: its certificate was refused: " + cause.detail,
                    ktcli::kExitUnreachable};
        case KTSDK_REASON_TLS_FAILED:
            // A server that does not speak TLS answers a ClientHello by closing, or with
            // bytes that are no TLS record, while a refused certificate means TLS was spoken.
            return {"TLS with the server at " + server + " failed: " + cause.detail +
                        "; the server may not speak TLS",
                    ktcli::kExitUnreachable};
        case KTSDK_REASON_DEADLINE:
            // A passed deadline shares the exit code of an unreachable server but brings no line
            // of its own.
            return {std::string(), ktcli::kExitUnreachable};
        case KTSDK_REASON_SERVER_SHUTDOWN:
        case KTSDK_REASON_CONNECTION_LOST:
        case KTSDK_REASON_SILENT:
        case KTSDK_REASON_RESUME_REFUSED:
        case KTSDK_REASON_WINDOW_PASSED:
            return {std::string(), ktcli::kExitServerGone};
        default:
            // Reasons not listed above, KTSDK_REASON_NONE among them, end here.
            return {std::string(), ktcli::kExitFailure};
    }
}

std::string describeLoss(const FailureCause& cause) {
    const std::string line = "connection to the server lost";
    // These two reasons would add nothing to the line, so at most the detail follows, in brackets.
    // Any other reason is put after a colon, before its detail.
    if (cause.reason == KTSDK_REASON_NONE || cause.reason == KTSDK_REASON_CONNECTION_LOST) {
        return withDetail(line, cause.detail);
    }
    return line + ": " + withDetail(KtSdk_ReasonText(cause.reason), cause.detail);
}

void routeLibraryLog(bool show) {
    if (show) {
        // The level is touched only when records are shown. A later call with false swaps the sink
        // and leaves the level as it is.
        KtSdk_SetLogLevel(LM_INFO);
    }
    KtSdk_SetLogSink(show ? printLine : discardLine, nullptr);
}

}  // namespace ktchat
