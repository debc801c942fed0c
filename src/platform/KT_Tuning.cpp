/*
 * Defines the timing values as atomics, which can be changed while other threads read them; one
 * set of constants feeds both the initial values and reset(), so the two cannot differ.
 */
#include "KT_Tuning.h"

namespace {

const long KEEP_ALIVE_MSEC = 30000;
const long SEND_TIMEOUT_MSEC = 10000;
const long RECV_TIMEOUT_MSEC = 15000;
const long CONFERENCE_TIMER_MSEC = 30000;
const long TEXT_KEEP_ALIVE_MSEC = 30000;

}  // namespace

std::atomic<long> KT_Tuning::keepAliveMsec{KEEP_ALIVE_MSEC};
std::atomic<long> KT_Tuning::sendTimeoutMsec{SEND_TIMEOUT_MSEC};
std::atomic<long> KT_Tuning::recvTimeoutMsec{RECV_TIMEOUT_MSEC};
std::atomic<long> KT_Tuning::conferenceTimerMsec{CONFERENCE_TIMER_MSEC};
std::atomic<long> KT_Tuning::textKeepAliveMsec{TEXT_KEEP_ALIVE_MSEC};

// Each store is atomic alone, not the five together: a concurrent reader may see a mix of old and
// default values.
void KT_Tuning::reset() {
    keepAliveMsec = KEEP_ALIVE_MSEC;
    sendTimeoutMsec = SEND_TIMEOUT_MSEC;
    recvTimeoutMsec = RECV_TIMEOUT_MSEC;
    conferenceTimerMsec = CONFERENCE_TIMER_MSEC;
    textKeepAliveMsec = TEXT_KEEP_ALIVE_MSEC;
}
