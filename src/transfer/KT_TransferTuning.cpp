/*
 * Holds the process-wide tuning values of the transfers as atomics, started from the constants
 * here and put back to them by reset(). A new value needs its constant in both places.
 */
#include "transfer/KT_TransferTuning.h"

namespace {

const int WINDOW = 64;
const std::size_t CREDIT_BYTES = 4u << 20;
const std::size_t ACK_BYTES = 512u << 10;
const long SILENCE_MSEC = 30000;
const long OFFER_MSEC = 600000;
const long RECONNECT_MSEC = 30000;
const long RETRY_PAUSE_MSEC = 5000;

}  // namespace

std::atomic<int> KT_TransferTuning::window{WINDOW};
std::atomic<std::size_t> KT_TransferTuning::creditBytes{CREDIT_BYTES};
std::atomic<std::size_t> KT_TransferTuning::ackBytes{ACK_BYTES};
std::atomic<long> KT_TransferTuning::silenceMsec{SILENCE_MSEC};
std::atomic<long> KT_TransferTuning::offerMsec{OFFER_MSEC};
std::atomic<long> KT_TransferTuning::reconnectMsec{RECONNECT_MSEC};
std::atomic<long> KT_TransferTuning::retryPauseMsec{RETRY_PAUSE_MSEC};

void KT_TransferTuning::reset() {
    // The stores are separate, so a thread reading meanwhile may see some values reset and others
    // not yet.
    window = WINDOW;
    creditBytes = CREDIT_BYTES;
    ackBytes = ACK_BYTES;
    silenceMsec = SILENCE_MSEC;
    offerMsec = OFFER_MSEC;
    reconnectMsec = RECONNECT_MSEC;
    retryPauseMsec = RETRY_PAUSE_MSEC;
}
