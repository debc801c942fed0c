/**
 * @file KtErrors.h
 * @brief The codes that IConferenceFactorySubscriber::onConferenceFailed and
 * IConferenceSubscriber::onCommandFailed carry, and their texts.
 */
#ifndef KTSDK_KTERRORS_H
#define KTSDK_KTERRORS_H

#include "KtSdk/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Every code a failure callback can carry.
 *
 * The codes below 11 are the server's own return values, passed on as the server sent
 * them; a server may send other non-zero values, which arrive unchanged too. 11 and 12
 * are the library's own.
 */
enum KtSdk_ErrorCode {
    /// Success; never reported through a failure callback.
    KTSDK_OK = 0,
    /// The server found a parameter of the request bad or missing.
    KTSDK_ERR_BAD_PARAM = 2,
    /// The server had no resources left for the request.
    KTSDK_ERR_NO_RESOURCES = 3,
    /// The user may not do this (e.g. join a conference without being a participant).
    KTSDK_ERR_NO_PERMISSION = 4,
    /// The participant named in the request is not in the conference.
    KTSDK_ERR_PARTICIPANT_NOT_FOUND = 6,
    /// The stream named in the request does not exist.
    KTSDK_ERR_STREAM_NOT_FOUND = 8,
    /// The connection to the server could not be made, failed, or missed its deadline.
    KTSDK_ERR_CONNECTION = 11,
    /// The server's reply could not be decoded or did not answer the request.
    KTSDK_ERR_INVALID_RESPONSE = 12
};

/**
 * @brief A short English text for an error code, e.g. for a log line.
 *
 * @param code a value a failure callback carried (or KTSDK_OK).
 * @return a static, nul-terminated text, never null and never to be freed. Any value not
 *         named in KtSdk_ErrorCode gives "unknown error code": print the number beside it.
 */
KTSDK_EXPORT const char* KtSdk_ErrorText(int code);

#ifdef __cplusplus
}
#endif

#endif
