// What the library says of a failure, in the user's words. The library reports a refused
// login, a refused port and a refused certificate alike (code 11); the reason it gives
// inside the failure callback tells them apart, and decides the exit code.
#ifndef KTCHAT_FAILURETEXT_H
#define KTCHAT_FAILURETEXT_H

#include <string>

namespace ktchat {

// A failure callback's code with the reason and detail the library gave during it.
struct FailureCause {
    int code = 0;    // 0: no callback failed (a step timed out, say)
    int reason = 0;  // a KtSdk_Reason
    std::string detail;
};

// The cause of the failure being reported now. Only inside a failure callback, on its
// thread: the reason is the library's only while the callback runs.
FailureCause currentFailure(int code);

// The words after a step ("cannot join conf-1: ..."): the reason when the library gave
// one for its own codes, else describe(code).
std::string describeCause(const FailureCause& cause, std::string (*describe)(int code));

// How a create or join that failed is told, and the exit code it ends with.
struct SetupVerdict {
    std::string line;  // empty: the step's own line says it
    int exitCode;
};

// For a create or join of user at server ("HOST:PORT") that failed with cause: a line of
// its own when the reason is about the server or the login.
SetupVerdict explainSetupFailure(const FailureCause& cause, const std::string& user,
                                 const std::string& server);

// The line for a connection lost once the conference was open.
std::string describeLoss(const FailureCause& cause);

// Where the library's log records go: stderr with show, nowhere otherwise (each program
// says what happened in lines of its own).
void routeLibraryLog(bool show);

}  // namespace ktchat

#endif
