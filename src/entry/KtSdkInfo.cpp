// The library's version and the texts of its error codes.
#include "KtSdk/KtErrors.h"
#include "KtSdk/KtVersion.h"
#include "REDO_Message.h"
#include "conference/RedoException.h"

namespace {
// The public names are the codes the library reports; they must not drift apart.
constexpr bool same(int publicCode, int internalCode) {
    return publicCode == internalCode;
}
static_assert(same(KTSDK_OK, REDO_ReturnCodes::RC_SUCCESS), "public code");
static_assert(same(KTSDK_ERR_BAD_PARAM, REDO_ReturnCodes::RC_BAD_PARAM), "public code");
static_assert(same(KTSDK_ERR_NO_RESOURCES, REDO_ReturnCodes::RC_NO_RESOURCES), "public code");
static_assert(same(KTSDK_ERR_NO_PERMISSION, REDO_ReturnCodes::RC_NO_PERMISSION), "public code");
static_assert(same(KTSDK_ERR_PARTICIPANT_NOT_FOUND, REDO_ReturnCodes::RC_PARTICIPANT_NOT_FOUND),
              "public code");
static_assert(same(KTSDK_ERR_STREAM_NOT_FOUND, REDO_ReturnCodes::RC_STREAM_NOT_FOUND),
              "public code");
static_assert(same(KTSDK_ERR_CONNECTION, KT_ERR_SOCKET), "public code");
static_assert(same(KTSDK_ERR_INVALID_RESPONSE, KT_ERR_INVALID_RESPONSE), "public code");
}  // namespace

// The header's version is the one the library was built from.
extern "C" KTSDK_EXPORT const char* KtSdk_GetVersion(void) {
    return KTSDK_VERSION_STRING;
}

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
