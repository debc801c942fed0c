// The library's version and the texts of its error codes.
#include "KtSdk/KtErrors.h"
#include "KtSdk/KtVersion.h"
#include "REDO_Message.h"
#include "conference/RedoException.h"

#include <string>

namespace {
// The public names are the codes the library reports; they must not drift apart.
constexpr bool same(int publicCode, int internalCode) {
    // Both parameters are int, so constants declared with different types are converted before
    // they are compared.
    return publicCode == internalCode;
}
// A mismatch in any of these assertions stops the build, so neither side can be renumbered alone.
static_assert(same(KTSDK_OK, REDO_ReturnCodes::RC_SUCCESS), "public code");
static_assert(same(KTSDK_ERR_BAD_PARAM, REDO_ReturnCodes::RC_BAD_PARAM), "public code");
static_assert(same(KTSDK_ERR_NO_RESOURCES, REDO_ReturnCodes::RC_NO_RESOURCES), "public code");
static_assert(same(KTSDK_ERR_NO_PERMISSION, REDO_ReturnCodes::RC_NO_PERMISSION), "public code");
static_assert(same(KTSDK_ERR_PARTICIPANT_NOT_FOUND, REDO_ReturnCodes::RC_PARTICIPANT_NOT_FOUND),
              "public code");
static_assert(same(KTSDK_ERR_STREAM_NOT_FOUND, REDO_ReturnCodes::RC_STREAM_NOT_FOUND),
              "public code");
// The last two pair with KT_ERR_ constants, not with REDO_ReturnCodes.
static_assert(same(KTSDK_ERR_CONNECTION, KT_ERR_SOCKET), "public code");
static_assert(same(KTSDK_ERR_INVALID_RESPONSE, KT_ERR_INVALID_RESPONSE), "public code");
}  // namespace

// The header's version is the one the library was built from.
extern "C" KTSDK_EXPORT const char* KtSdk_GetVersion(void) {
    // A host can compare this with the KTSDK_VERSION_STRING it was compiled with to notice a
    // different header.
    return KTSDK_VERSION_STRING;
}

// Returns string literals, which live as long as the library is loaded: the caller must not free
// them. A code without a case gets the default text, never null.
extern "C" KTSDK_EXPORT const char* KtSdk_ErrorText(int code) {
    switch (code) {
        case KTSDK_OK:
            return "success";
        case KTSDK_ERR_BAD_PARAM:
            return "bad or missing parameter";
        case KTSDK_ERR_NO_RESOURCES:
            return "the server has no resources left";
        case KTSDK_ERR_NO_PERMISSION:
            return "permission denied";
        case KTSDK_ERR_PARTICIPANT_NOT_FOUND:
            return "participant not found";
        case KTSDK_ERR_STREAM_NOT_FOUND:
            return "stream not found";
        case KTSDK_ERR_CONNECTION:
            return "connection to the server failed";
        case KTSDK_ERR_INVALID_RESPONSE:
            return "invalid reply from the server";
        default:
            return "unknown error code";
    }
}

// Accepts what KtSdk_FailureReason() returns. With no failure being reported that is
// KTSDK_REASON_NONE, which has its own text, distinct from the default for unlisted values.
extern "C" KTSDK_EXPORT const char* KtSdk_ReasonText(int reason) {
    switch (reason) {
        case KTSDK_REASON_NONE:
            return "no reason known";
        case KTSDK_REASON_LOGIN_REFUSED:
            return "the server refused the login";
        case KTSDK_REASON_TEMPORARY_REFUSED:
            return "the server refused the temporary user";
        case KTSDK_REASON_CONNECTION_REFUSED:
            return "nothing listens at the server's address";
        case KTSDK_REASON_NAME_NOT_RESOLVED:
            return "the server's name does not resolve";
        case KTSDK_REASON_UNREACHABLE:
            return "the server cannot be reached";
        case KTSDK_REASON_CERTIFICATE_REFUSED:
            return "the server's certificate was refused";
        case KTSDK_REASON_TLS_FAILED:
            return "the TLS handshake failed";
        case KTSDK_REASON_SERVER_SHUTDOWN:
            return "the server closed the connection on purpose";
        case KTSDK_REASON_CONNECTION_LOST:
            return "the connection was lost";
        case KTSDK_REASON_DEADLINE:
            return "the server did not answer in time";
        case KTSDK_REASON_INVALID_ANSWER:
            return "the server's answer is not one the protocol allows";
        case KTSDK_REASON_JOIN_REFUSED:
            return "the server refused to admit the data connection";
        case KTSDK_REASON_SILENT:
            return "the server fell silent";
        case KTSDK_REASON_RESUME_REFUSED:
            return "the server could not resume the session";
        case KTSDK_REASON_WINDOW_PASSED:
            return "the resume window passed";
        case KTSDK_REASON_REDIRECTION:
            return "a redirection could not be followed";
        default:
            return "unknown reason";
    }
}

namespace {
// The failure being reported on this thread, while its callback runs.
thread_local int t_reason = KTSDK_REASON_NONE;
// Each thread has its own pair, so no lock is needed and one thread's failure is not visible from
// another.
thread_local std::string t_detail;
}  // namespace

// Saves the thread's current pair before overwriting it, so scopes nest: with reason A set outside
// and B inside, the inner callback reads B, and A is back once the inner scope ends. A scope must
// end on the thread that opened it, in reverse order of opening, because the destructor writes to
// the pair of the thread it runs on.
KT_FailureScope::KT_FailureScope(int reason, const std::string& detail)
    : previousReason_(t_reason), previousDetail_(t_detail) {
    t_reason = reason;
    t_detail = detail;
}

// Runs during exception unwinding too, so a reason does not outlast its scope.
KT_FailureScope::~KT_FailureScope() {
    t_reason = previousReason_;
    t_detail = previousDetail_;
}

// Must be called on the thread that runs the callback; elsewhere it gives that other thread's
// reason.
extern "C" KTSDK_EXPORT int KtSdk_FailureReason(void) {
    return t_reason;
}

extern "C" KTSDK_EXPORT const char* KtSdk_FailureDetail(void) {
    // Points into this thread's string, which the next scope to open or close here may overwrite
    // or reallocate; a host that needs the text after its callback returns must copy it.
    return t_detail.c_str();
}
