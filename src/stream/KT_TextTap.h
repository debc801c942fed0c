// A text stream's inbound messages may be looked at by a part of the library before the
// stream's subscriber: the file transfers take their own page messages off the stream
// this way, so the application never sees them.
#ifndef KTSDK_KT_TEXTTAP_H
#define KTSDK_KT_TEXTTAP_H

#include "KtSdk/PageMessage.h"
#include "KtSdk/Sptr.h"

class KT_TextTap {
  public:
    virtual ~KT_TextTap() = default;
    // On the reactor thread, with the stream's lock held, for every inbound message. True:
    // the message is the tap's and goes no further. Must not block.
    virtual bool take(const Sptr<PageMessage>& message) = 0;
};

#endif
