// Internal timing knobs. Users always get the defaults; tests shorten them to run the
// keep-alive and time-out paths in seconds. Not exported from the shared library.
#ifndef KTSDK_KT_TUNING_H
#define KTSDK_KT_TUNING_H

#include <atomic>

#include <ace/Time_Value.h>

struct KT_Tuning {
    // Connection keep-alive timer period (30 s).
    static std::atomic<long> keepAliveMsec;
    // Socket send and receive time-outs of every connection (10 s, 15 s).
    static std::atomic<long> sendTimeoutMsec;
    static std::atomic<long> recvTimeoutMsec;
    // Conference timer period and the text stream's keep-alive spacing (30 s).
    static std::atomic<long> conferenceTimerMsec;
    static std::atomic<long> textKeepAliveMsec;

    static ACE_Time_Value toTime(long msec) {
        return ACE_Time_Value(msec / 1000, (msec % 1000) * 1000);
    }
    static void reset();
};

#endif
