// Hears the blocks, notifications and send confirmations of a file stream.
#ifndef KTSDK_IFILESTREAMSUBSCRIBER_H
#define KTSDK_IFILESTREAMSUBSCRIBER_H

class IFileStreamSubscriber {
  public:
    // data is valid only during the call.
    virtual void onReceiveFileBlock(const char* data, int length) = 0;
    virtual void onReceiveFileNotify(int notifyCode) = 0;
    // A block given to sendFileBlock has been written; length is the length given.
    virtual void onSendFileBlock(int length) = 0;
    // The library never destroys a subscriber.
    virtual ~IFileStreamSubscriber() {}
};

#endif
