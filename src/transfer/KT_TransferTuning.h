// The transfers' knobs. Users always get the defaults; tests shorten the timings so that
// silences, expiries and lost connections run in a second. Not exported from the library.
#ifndef KTSDK_KT_TRANSFERTUNING_H
#define KTSDK_KT_TRANSFERTUNING_H

#include <atomic>
#include <cstddef>

struct KT_TransferTuning {
    // Blocks a sender has given the file stream and not seen written (64: bench_data's
    // best; 16 reached only 0.6-0.8 of the raw socket's throughput).
    static std::atomic<int> window;
    // Bytes a sender may be ahead of the slowest receiver's acknowledgement (4 MiB), so
    // that a slow receiver slows the sender instead of being cut off by the server's
    // queue for it (ktserver's is 8 MiB).
    static std::atomic<std::size_t> creditBytes;
    // A receiver acknowledges after this many bytes (512 KiB) and at the end.
    static std::atomic<std::size_t> ackBytes;
    // A side silent this long while the other waits for it is given up on (30 s; a
    // receiver asks again once, after half of it).
    static std::atomic<long> silenceMsec;
    // How long an offer stays open for answers (10 minutes).
    static std::atomic<long> offerMsec;
    // How long transfers wait for a lost file connection to come back (30 s) and the
    // longest pause between two tries (5 s; the first try is at once, the next after
    // 200 ms, doubling).
    static std::atomic<long> reconnectMsec;
    static std::atomic<long> retryPauseMsec;

    static void reset();
};

#endif
