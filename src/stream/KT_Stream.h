// What the library keeps of each stream it hands out. A stream is reference counted: the
// conference's list holds one reference, a queued send and an inbound dispatch each hold
// one while they use it, so a removed stream goes as soon as nothing uses it any more,
// and a callback on the reactor thread never needs the conference's list locked.
//
// Thread rules: addRef and release on any thread; close on the worker (End Conference);
// the stream's own subscriber lock (the derived class's lock_) is held across every
// callback to its subscriber, and close() takes it too.
#ifndef KTSDK_KT_STREAM_H
#define KTSDK_KT_STREAM_H

#include <atomic>
#include <string>

class KT_Stream {
  public:
    KT_Stream() { ++liveCount_; }
    KT_Stream(const KT_Stream&) = delete;
    KT_Stream& operator=(const KT_Stream&) = delete;

    void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Frees the stream with its last reference.
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // "text" or "file".
    virtual const std::string& kind() const = 0;
    // The conference has ended: no callback to the subscriber starts once this has
    // returned (one in progress completes first).
    virtual void close() = 0;
    // Streams made and not yet freed, process-wide.
    static int liveCount() { return liveCount_.load(); }

  protected:
    virtual ~KT_Stream() { --liveCount_; }

  private:
    std::atomic<long> refs_{1};
    static inline std::atomic<int> liveCount_{0};
};

// Holds one reference for its scope.
class KT_StreamHold {
  public:
    explicit KT_StreamHold(KT_Stream* stream = nullptr) : stream_(stream) {
        if (stream_ != nullptr) {
            stream_->addRef();
        }
    }
    ~KT_StreamHold() {
        if (stream_ != nullptr) {
            stream_->release();
        }
    }
    KT_StreamHold(KT_StreamHold&& other) noexcept : stream_(other.stream_) {
        other.stream_ = nullptr;
    }
    KT_StreamHold(const KT_StreamHold&) = delete;
    KT_StreamHold& operator=(const KT_StreamHold&) = delete;
    KT_StreamHold& operator=(KT_StreamHold&&) = delete;

    KT_Stream* get() const { return stream_; }

  private:
    KT_Stream* stream_;
};

#endif
