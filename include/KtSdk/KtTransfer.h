/// \file
/// Files as one call: a file or a buffer offered to every member of a conference, accepted
/// or declined by each, sent once, verified by SHA-256 at each receiver, and carried on
/// over a lost file connection.
///
/// The sending side makes one call (IFileTransfers::sendFile or sendBuffer); the library
/// computes the size and SHA-256, offers the file to the conference, paces the blocks with
/// a window of 64 in flight (what measured best), and reports progress and the outcome.
/// Each other member hears one IFileTransferSubscriber::onOffer and answers it with accept,
/// acceptInto, acceptTo or decline; its file is written under a temporary name and renamed
/// only once the SHA-256 matched, so a failed or cut transfer never leaves a file under
/// the final name. A mismatch is a failure, never a completed file.
///
/// Everything goes through the one conference the application holds and its text stream:
/// the offers, answers and acknowledgements are page messages of a subtype of their own
/// (KTSDK_FILE_TRANSFER_SUBTYPE), which the library takes off the text stream before its
/// subscriber sees them; the bytes travel on a file connection that the library keeps
/// behind the conference (a second conference object joined to the same conference id,
/// never handed to the application). With resume (KtResume.h: on by default when the
/// server offers it) an outage of either connection is mended underneath and the
/// transfers go on where they were; a silence counts against a member only while both
/// connections are up. Without resume, or once it gives up, a lost file connection is
/// replaced by a new one and each receiver goes on after the last block it confirmed,
/// while the loss of the conference's own connection, which carries the transfer
/// messages, fails every transfer of the conference once, with
/// KTSDK_TRANSFER_CONNECTION_LOST. docs/protocol.md ("File transfers") describes the
/// wire; a member whose library lacks it sees page messages of an unknown subtype, which
/// it ignores.
///
/// Several transfers may run at once in one conference, in both directions; each has an
/// id of its own. A member that joins after an offer was made does not hear of it: an
/// offer is announced once, to the members present.
///
/// Thread rules. Every call of IFileTransfers may be made from any thread, transfer
/// callbacks and the library's other callbacks included, and returns at once. Every
/// callback of IFileTransferSubscriber and every call of an IFileTransferSink runs on the
/// transfers' own thread (one per IFileTransfers), one at a time and in order, with no
/// library lock held: a callback may call back into the transfers and into the library,
/// but it holds up this conference's transfers while it runs, so it must not block for
/// long; it must not throw (an exception is caught, logged once at LM_ERROR, and lost).
/// The library's threads only hand events to that thread: the reactor and the workers are
/// never held up by a transfer's disk or by the application.
#ifndef KTSDK_KTTRANSFER_H
#define KTSDK_KTTRANSFER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KtSdk/Export.h"
#include "KtSdk/Sptr.h"

class IConference;
class IConferenceFactory;
class ITextStream;

/// How a transfer, or one member's part in it, ended (onFinished, onPeerResult).
enum KtSdk_TransferResult {
    /// Completed: every byte arrived and the SHA-256 matched (sending: at least one member
    /// received it so).
    KTSDK_TRANSFER_OK = 0,
    /// The receiver declined the offer.
    KTSDK_TRANSFER_DECLINED = 1,
    /// This side cancelled it (IFileTransfers::cancel).
    KTSDK_TRANSFER_CANCELLED = 2,
    /// The other side cancelled it.
    KTSDK_TRANSFER_CANCELLED_BY_PEER = 3,
    /// Every byte arrived but the SHA-256 differs from the offer's: nothing was kept.
    KTSDK_TRANSFER_DIGEST_MISMATCH = 4,
    /// Receiving: the file could not be created, written or renamed, or the sink refused
    /// a write.
    KTSDK_TRANSFER_WRITE_FAILED = 5,
    /// Sending: the file could not be read, or it changed its size.
    KTSDK_TRANSFER_READ_FAILED = 6,
    /// A connection was lost for good: the file connection could not be opened again in
    /// time, or the conference's own connection (its text stream's) was lost.
    KTSDK_TRANSFER_CONNECTION_LOST = 7,
    /// The other side stopped answering.
    KTSDK_TRANSFER_PEER_SILENT = 8,
    /// Sending: nobody accepted before the offer closed. Receiving: the offer closed
    /// before it was accepted.
    KTSDK_TRANSFER_NOT_ACCEPTED = 9,
    /// The other side sent what the offer does not allow (bytes past its size, say).
    KTSDK_TRANSFER_INVALID = 10,
    /// The transfers were closed (KtSdk_CloseFileTransfers) before it ended.
    KTSDK_TRANSFER_CLOSED = 11,
    /// The other side left: it closed its transfers before the end.
    KTSDK_TRANSFER_PEER_LEFT = 12
};

/// Limits and names of file transfers.
enum {
    /// The id the transfers of a factory file their factory subscriber under (the one that
    /// hears the joins of their file connections). An application must not file a
    /// subscriber of its own under it.
    KTSDK_TRANSFER_SUBSCRIBER_ID = -2147483647 - 1,
    /// The longest name a transfer may carry, in bytes of UTF-8.
    KTSDK_TRANSFER_MAX_NAME = 255
};

/// What one transfer is, as one side sees it; handed to every callback.
struct FileTransferInfo {
    /// The transfer's id: 16 lower-case hexadecimal digits, unique in the conference.
    std::string id;
    /// True on the sending side.
    bool sending = false;
    /// Receiving: the user id of the member who sends it (as the server relayed it).
    /// Sending: empty.
    std::string sender;
    /// The name offered. On the receiving side it is the sender's choice: never use it
    /// as a path without making it safe (acceptInto does).
    std::string name;
    /// Its size in bytes.
    std::uint64_t size = 0;
    /// Its SHA-256 as 64 lower-case hexadecimal digits.
    std::string sha256;
    /// Sending: the file sent, as given ("" for a buffer). Receiving: where it is written,
    /// once accepted to a path; after a completed acceptInto, the name it was saved under.
    std::string path;
};

/// Where the bytes of a transfer accepted with IFileTransfers::acceptTo go. Implemented by
/// the application, which owns it and keeps it alive until close() has been called.
/// Called on the transfers' thread (see the file's thread rules).
class IFileTransferSink {
  public:
    /// The next length bytes of the file, which start at offset: always the bytes right
    /// after those written before, each byte once, even when the transfer went on after a
    /// lost connection. Return false to refuse them: the transfer then fails with
    /// KTSDK_TRANSFER_WRITE_FAILED.
    virtual bool write(std::uint64_t offset, const char* data, std::size_t length) = 0;
    /// The last call. verified: every byte was written and the SHA-256 matched, so what
    /// was written is the file; false: the transfer failed or was cancelled, so discard
    /// it.
    virtual void close(bool verified) = 0;
    /// The library never destroys a sink.
    virtual ~IFileTransferSink() {}
};

/// Hears the transfers of one IFileTransfers, both ways. Implemented by the application,
/// which keeps it alive until KtSdk_CloseFileTransfers has returned. Runs on the transfers'
/// thread (see the file's thread rules).
class IFileTransferSubscriber {
  public:
    /// Receiving: a member offers a file. Answer it, now or later, from any thread, with
    /// accept, acceptInto, acceptTo or decline; until then its bytes are not taken.
    virtual void onOffer(const FileTransferInfo& offer) = 0;
    /// Bytes done so far: sending, the furthest byte written to the file connection;
    /// receiving, the bytes received, verified in order and written. Called as the
    /// transfer moves on (about every 1% or 1 MiB, whichever is less) and once at the end
    /// of the bytes.
    virtual void onProgress(const FileTransferInfo& transfer, std::uint64_t bytes) = 0;
    /// Sending: a member accepted (true) or declined (false) the offer. A member that
    /// declined is done with it; one that accepted hears onPeerResult at its end.
    virtual void onPeerAnswer(const FileTransferInfo& transfer, const std::string& peer,
                              bool accepted) = 0;
    /// Sending: the part of a member that accepted ended; result is KTSDK_TRANSFER_OK once
    /// it received the file and the SHA-256 matched there, else why not (a
    /// KtSdk_TransferResult: the member's own failure, KTSDK_TRANSFER_CANCELLED_BY_PEER,
    /// KTSDK_TRANSFER_PEER_LEFT, KTSDK_TRANSFER_PEER_SILENT when it stopped answering for
    /// 30 s, or this side's reason when the whole transfer ended first).
    virtual void onPeerResult(const FileTransferInfo& transfer, const std::string& peer,
                              int result) = 0;
    /// The transfer ended, once, after every other callback for it; result is a
    /// KtSdk_TransferResult. Receiving: KTSDK_TRANSFER_OK only after the SHA-256 matched
    /// and the file is under its final name (or the sink's close(true) was called).
    /// Sending: it ends once no member is receiving and every other participant has
    /// answered, or the offer has closed (10 minutes after it was made, or at once when
    /// the conference has nobody else); KTSDK_TRANSFER_OK when at least one member
    /// received it verified, otherwise the reason the last member's part ended, or
    /// KTSDK_TRANSFER_NOT_ACCEPTED.
    virtual void onFinished(const FileTransferInfo& transfer, int result) = 0;
    /// The library never destroys a subscriber.
    virtual ~IFileTransferSubscriber() {}
};

/// The file transfers of one conference object. Made by KtSdk_OpenFileTransfers; the
/// library owns it until KtSdk_CloseFileTransfers.
///
/// Every call may be made from any thread and returns at once; a false (or empty) return
/// only says the request was not taken, its outcome arrives at the subscriber.
class IFileTransfers {
  public:
    /// Offers the file at path to the conference under its last path component (bytes
    /// that are not UTF-8 are replaced). The file is opened now; its SHA-256 is computed on
    /// the transfers' thread, then the offer goes out. Returns the transfer's id, or ""
    /// with errno set when the file cannot be opened (ENOENT, EACCES...), is not a regular
    /// file (EISDIR, EINVAL), has a name of more than KTSDK_TRANSFER_MAX_NAME bytes
    /// (ENAMETOOLONG), or the transfers are closing (ESHUTDOWN).
    virtual std::string sendFile(const std::string& path) = 0;
    /// Offers the bytes under name (not empty, at most KTSDK_TRANSFER_MAX_NAME bytes); the
    /// library keeps its share of bytes until the transfer has ended and reads them from
    /// its thread, so they must not change meanwhile. Returns the id, or "" with errno set
    /// (EINVAL, ENAMETOOLONG, ESHUTDOWN).
    virtual std::string sendBuffer(const std::string& name, Sptr<const std::string> bytes) = 0;
    /// Accepts an offer into the file at path: its bytes are written to a temporary file
    /// beside it (path, then ".", the id and ".part"), which is renamed to path, replacing
    /// what is there, once the SHA-256 matched, and removed on failure. False when id is
    /// not an offer waiting for an answer.
    virtual bool accept(const std::string& id, const std::string& path) = 0;
    /// Accepts an offer into directory, which must exist, under a name made safe from the
    /// one offered (its last path component, without control characters or a leading
    /// dot, at most 200 bytes) and never over an existing file ("name-1.ext", "name-2.ext"
    /// ... when it is taken). The bytes go to "<name>.part" meanwhile; onFinished's info
    /// carries the name it was saved under. False when id is not an offer waiting for an
    /// answer.
    virtual bool acceptInto(const std::string& id, const std::string& directory) = 0;
    /// Accepts an offer into sink, which receives every byte in order and then close().
    /// False (and the sink is not called) when id is not an offer waiting for an answer or
    /// sink is null.
    virtual bool acceptTo(const std::string& id, IFileTransferSink* sink) = 0;
    /// Declines an offer; the sender hears it. False when id is not an offer waiting for
    /// an answer.
    virtual bool decline(const std::string& id) = 0;
    /// Cancels a transfer of either direction: sending, for every member; receiving, this
    /// member's part (an offer not answered yet is declined). onFinished follows with
    /// KTSDK_TRANSFER_CANCELLED. False when id is no transfer that is still under way.
    virtual bool cancel(const std::string& id) = 0;

  protected:
    /// Closed with KtSdk_CloseFileTransfers, never deleted by the application.
    virtual ~IFileTransfers() {}
};

extern "C" {
/**
 * @brief Starts file transfers in a conference, through its text stream.
 *
 * Takes the transfer messages off text (its subscriber no longer sees them) and opens the
 * file connection behind conference (it joins the same conference id once more, through
 * factory, with the same login extra text and TLS settings). Blocks to send and accepts
 * made before that connection is up wait for it; offers go out at once.
 *
 * @param factory the factory conference came from.
 * @param conference a live conference of factory, with its id set (created or joined).
 * @param text a text stream of conference, the one its inbound messages reach (the first
 *        it created); the library sends the transfer messages on it.
 * @param subscriber hears every transfer; kept until KtSdk_CloseFileTransfers returns.
 * @return the transfers, or null (with an LM_ERROR line saying why) when an argument is
 *         null or not the library's, conference is not factory's or has no id, or the
 *         thread cannot be started.
 */
KTSDK_EXPORT IFileTransfers* KtSdk_OpenFileTransfers(IConferenceFactory* factory,
                                                     IConference* conference, ITextStream* text,
                                                     IFileTransferSubscriber* subscriber);

/**
 * @brief Ends every transfer still under way and frees the transfers.
 *
 * Each transfer still under way is cancelled towards the other members (they hear that
 * this side left) and ends with onFinished(KTSDK_TRANSFER_CLOSED); temporary files are
 * removed and sinks closed with close(false); the file connection is ended (without a
 * logout, which from the organiser would end the conference). Once it returns no callback
 * runs or will run, so the subscriber and the sinks may be destroyed. Call it before
 * ending the conference or removing its text stream, and before KT_ConferenceFacade::fini(),
 * from an application thread: never from a callback (a transfer's or the library's; from
 * a transfer callback it is refused with an LM_ERROR line), nor while holding a lock a
 * callback takes. Null is ignored.
 */
KTSDK_EXPORT void KtSdk_CloseFileTransfers(IFileTransfers* transfers);

/**
 * @brief A short English text for a KtSdk_TransferResult, e.g. for a log line.
 *
 * @return a static, nul-terminated text, never null; "unknown transfer result" for a
 *         value not named in KtSdk_TransferResult.
 */
KTSDK_EXPORT const char* KtSdk_TransferResultText(int result);
}

/// The page-message subtype of the transfer messages ("file_transfer").
#define KTSDK_FILE_TRANSFER_SUBTYPE "file_transfer"

#endif
