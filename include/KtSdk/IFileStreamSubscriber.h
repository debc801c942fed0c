/// \file
/// Hears the blocks, notifications and send confirmations of a file stream.
#ifndef KTSDK_IFILESTREAMSUBSCRIBER_H
#define KTSDK_IFILESTREAMSUBSCRIBER_H

/// Implemented by the application and registered with IFileStream::registerSubscriber.
/// Every callback runs with the stream's lock held; it may call back into the library
/// (onSendFileBlock typically queues the next block) but must not block for long and
/// must not throw.
class IFileStreamSubscriber {
  public:
    /// A file block arrived (reactor thread); it goes to the conference's first file
    /// stream. data is valid only during the call: copy what you keep.
    virtual void onReceiveFileBlock(const char* data, int length) = 0;
    /// A file notification arrived (reactor thread), to every file stream of the
    /// conference. The codes belong to the server; 7 says it will send no further file
    /// notifications on this connection (7 itself is not handed on). ktserver sends 1 when
    /// the conference is terminated or the server shuts down and 2 when the connection
    /// was silent too long, then closes the connection, which the conference's subscriber
    /// hears as onCommandFailed(11).
    virtual void onReceiveFileNotify(int notifyCode) = 0;
    /// A block given to sendFileBlock has been written to the connection (worker thread);
    /// length is the length given. Confirmations come in the order of the sends; a block
    /// dropped after a lost connection is never confirmed.
    virtual void onSendFileBlock(int length) = 0;
    /// The library never destroys a subscriber.
    virtual ~IFileStreamSubscriber() {}
};

#endif
