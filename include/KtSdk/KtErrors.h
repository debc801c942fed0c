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
 * @brief Why a login or a connection failed, or why a data connection was lost: the detail
 * behind KTSDK_ERR_CONNECTION (11) and KTSDK_ERR_INVALID_RESPONSE (12).
 */
enum KtSdk_Reason {
    /// No reason known.
    KTSDK_REASON_NONE = 0,
    /// The server refused the login: wrong password or unknown user.
    KTSDK_REASON_LOGIN_REFUSED = 1,
    /// The server refused a temporary user's login.
    KTSDK_REASON_TEMPORARY_REFUSED = 2,
    /// Nothing listens at the server's address (the connection was refused).
    KTSDK_REASON_CONNECTION_REFUSED = 3,
    /// The server's host name does not resolve.
    KTSDK_REASON_NAME_NOT_RESOLVED = 4,
    /// The server cannot be reached, or did not answer the connection in time.
    KTSDK_REASON_UNREACHABLE = 5,
    /// The server's TLS certificate was refused (the detail gives OpenSSL's reason).
    KTSDK_REASON_CERTIFICATE_REFUSED = 6,
    /// The TLS handshake failed for another reason than the certificate.
    KTSDK_REASON_TLS_FAILED = 7,
    /// The server announced that it shuts down, or that it closes the connection.
    KTSDK_REASON_SERVER_SHUTDOWN = 8,
    /// A connection that was up was closed by the server or failed.
    KTSDK_REASON_CONNECTION_LOST = 9,
    /// The command's deadline passed: the server was too slow to answer.
    KTSDK_REASON_DEADLINE = 10,
    /// The server's reply was not one the protocol allows.
    KTSDK_REASON_INVALID_ANSWER = 11,
    /// The server refused to admit the data connection to the conference.
    KTSDK_REASON_JOIN_REFUSED = 12,
    /// The server stayed silent past the connection's silence limit (resume).
    KTSDK_REASON_SILENT = 13,
    /// The server could not resume the data connection's session (resume).
    KTSDK_REASON_RESUME_REFUSED = 14,
    /// The resume window passed without the connection coming back (resume).
    KTSDK_REASON_WINDOW_PASSED = 15,
    /// A redirection that could not be followed (invalid, or a second one).
    KTSDK_REASON_REDIRECTION = 16
};

/**
 * @brief A short English text for an error code, e.g. for a log line.
 *
 * @param code a value a failure callback carried (or KTSDK_OK).
 * @return a static, nul-terminated text, never null and never to be freed. Any value not
 *         named in KtSdk_ErrorCode gives "unknown error code": print the number beside it.
 */
KTSDK_EXPORT const char* KtSdk_ErrorText(int code);

/**
 * @brief A short English text for a KtSdk_Reason, e.g. for a log line or a status bar.
 *
 * @return a static, nul-terminated text, never null; "unknown reason" for a value not
 *         named in KtSdk_Reason.
 */
KTSDK_EXPORT const char* KtSdk_ReasonText(int reason);

/**
 * @brief Why the failure now being reported happened.
 *
 * Valid inside IConferenceFactorySubscriber::onConferenceFailed,
 * IConferenceSubscriber::onCommandFailed and IConnectionSubscriber::onGivenUp, on the
 * thread running the callback; copy what you keep. KTSDK_REASON_NONE anywhere else, and
 * for a refusal the server sent (codes 2 to 8 say what happened themselves).
 *
 * @return a KtSdk_Reason.
 */
KTSDK_EXPORT int KtSdk_FailureReason(void);

/**
 * @brief What more is known of that failure: OpenSSL's reason for a refused certificate or
 * a failed TLS handshake, the server's verdict for a refused login or join, the system's
 * text for a failed connect; "" when nothing more is known. Valid as KtSdk_FailureReason,
 * never null; the text is at most 64 bytes of printable ASCII of what the server sent.
 */
KTSDK_EXPORT const char* KtSdk_FailureDetail(void);

#ifdef __cplusplus
}
#endif

#endif
