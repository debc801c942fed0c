// Throughput of one 64 MiB file from alice to bob through the ktserver program: the
// library's transfers (sendBuffer: the SHA-256 computed, the offer and bob's accept, blocks
// that carry their transfer and place, bob's acknowledgements, the SHA-256 checked at his
// end) beside the raw file road in the same run (alice's own file stream sending blocks of
// 8 KiB with a window of 64, bob's only counting what arrives). The two roads alternate,
// several rounds each; the median of each is reported, and the median of their ratio
// round by round; the raw road's file streams run without resume (see measure()), the
// transfers with it. All of it runs over plain TCP and over TLS (the server with a
// certificate made for the run, the clients trusting exactly that). A transfer's time runs from
// bob's onOffer (alice has computed the SHA-256 the offer carries by then) to his onFinished, and
// is given from alice's call as well; the raw road's from its first block to bob's last byte.
//
//   bench_transfer [--rounds N] [--mib N]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "Fleet.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "transfer-pw";
constexpr std::chrono::seconds kWait{60};

// Waits for a count another thread raises.
class Gauge {
  public:
    void add(std::uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
        if (value_ >= target_) {
            changed_.notify_all();
        }
    }
    void reset(std::uint64_t target) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = 0;
        target_ = target;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [this] { return value_ >= target_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t value_ = 0;
    std::uint64_t target_ = UINT64_MAX;
};

// A member's own file stream on a second conference object, for the raw road: as a
// sender it keeps a window of blocks in flight, as a receiver it counts bytes.
class RawSide : public IConferenceFactorySubscriber,
                public IConferenceSubscriber,
                public IFileStreamSubscriber {
  public:
    static constexpr int kWindow = 64;

    int getSubscriberId() override { return 2; }
    void onCreateConference(IConference*, const std::string&) override {}
    void onJoinConference(IConference* conference) override {
        conference->registerSubscriber(this);
        conference_ = conference;
        conference->createFileStream("both");
    }
    void onConferenceFailed(int) override { ready_.add(1); }
    void onServerShutdown(const std::string&) override {}
    void onConnectionTimeout() override {}
    void onAddParticipant(Sptr<REDO_ParticipantList>&) override {}
    void onParticipantAdded(const std::string&) override {}
    void onParticipantRemoved(const std::string&) override {}
    void onParticipantJoined(const std::string&) override {}
    void onParticipantLeft(const std::string&) override {}
    void onListParticipants(Sptr<REDO_ParticipantList>&) override {}
    void onCreateTextStream(ITextStream*) override {}
    void onCreateFileStream(IFileStream* stream) override {
        stream->registerSubscriber(this);
        stream_ = stream;
        ready_.add(1);
    }
    void onCommandFailed(int) override {}

    void onReceiveFileBlock(const char*, int length) override {
        received_.add(static_cast<std::uint64_t>(length));
    }
    void onReceiveFileNotify(int) override {}
    void onSendFileBlock(int) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
        }
        pump();
    }

    bool open(IConferenceFactory* factory, const std::string& address, const std::string& confId) {
        ready_.reset(1);
        factory->registerSubscriber(this);
        factory_ = factory;
        return factory->joinConference(address, confId, 2, "") && ready_.wait() &&
               stream_ != nullptr;
    }
    void send(const std::string* bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ = bytes;
            next_ = 0;
            inFlight_ = 0;
        }
        pump();
    }
    void expect(std::uint64_t bytes) { received_.reset(bytes); }
    bool waitReceived() { return received_.wait(); }
    void end() {
        if (conference_ != nullptr) {
            factory_->endConference(conference_, true);
        }
        if (factory_ != nullptr) {
            factory_->unregisterSubscriber(this);
        }
    }

  private:
    void pump() {
        std::lock_guard<std::mutex> lock(mutex_);
        while (bytes_ != nullptr && inFlight_ < kWindow && next_ < bytes_->size()) {
            const std::size_t n = std::min<std::size_t>(MAX_FILE_BLOCK, bytes_->size() - next_);
            if (!stream_->sendFileBlock(bytes_->data() + next_, static_cast<unsigned int>(n))) {
                return;
            }
            next_ += n;
            ++inFlight_;
        }
    }

    IConferenceFactory* factory_ = nullptr;
    IConference* conference_ = nullptr;
    IFileStream* stream_ = nullptr;
    Gauge ready_;
    Gauge received_;
    std::mutex mutex_;
    const std::string* bytes_ = nullptr;
    std::size_t next_ = 0;
    int inFlight_ = 0;
};

// Bob's transfers take every offer into a sink that only counts; the end wakes the waiter.
class TransferSide : public IFileTransferSubscriber, public IFileTransferSink {
  public:
    IFileTransfers* transfers = nullptr;

    void onOffer(const FileTransferInfo& offer) override {
        offeredAt = Clock::now();
        transfers->acceptTo(offer.id, this);
    }
    Clock::time_point offeredAt;
    void onProgress(const FileTransferInfo&, std::uint64_t) override {}
    void onPeerAnswer(const FileTransferInfo&, const std::string&, bool) override {}
    void onPeerResult(const FileTransferInfo&, const std::string&, int) override {}
    void onFinished(const FileTransferInfo& transfer, int result) override {
        if (!transfer.sending) {
            result_ = result;
            done_.add(1);
        }
    }
    bool write(std::uint64_t, const char*, std::size_t) override { return true; }
    void close(bool) override {}

    void expect() {
        result_ = -1;
        done_.reset(1);
    }
    // The transfer's result, or -1 when it did not end in time.
    int wait() { return done_.wait() ? result_.load() : -1; }

  private:
    Gauge done_;
    std::atomic<int> result_{-1};
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    std::vector<double> raw;      // MiB/s of each round
    std::vector<double> library;  // from bob's offer to his end
    std::vector<double> call;     // from alice's call to bob's end

    // The median of each round's transfer over that round's raw road.
    static double ratio(const std::vector<double>& over, const std::vector<double>& under) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < over.size() && i < under.size(); ++i) {
            if (under[i] > 0) {
                ratios.push_back(over[i] / under[i]);
            }
        }
        return median(ratios);
    }
};

double mibPerSecond(std::size_t bytes, Clock::duration elapsed) {
    const double seconds = ktbench::seconds(elapsed);
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

// With certs, over TLS.
bool measure(int rounds, std::size_t size, Figures& figures, std::string& why,
             const ktbench::RunCertificates* certs) {
    // Two conferences, so that neither road's blocks reach the other's members: the
    // transfer's alice and bob first, then the raw road's two.
    const auto users = [](long i) {
        static const char* const names[] = {"alice", "bob", "rawsender", "rawreceiver"};
        return std::string(names[i]);
    };
    kttest::KtServerProcess server;
    if (!ktbench::startKtServer(server, 4, users, kPassword, &why, certs)) {
        return false;
    }
    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    bool ok = true;
    {
        ktbench::Fleet fleet(creator, server.address(), kPassword, 2);
        fleet.useTls(certs);
        ok = fleet.grow(2, users, Clock::now() + std::chrono::seconds(20), &why) == 2;
        RawSide rawAlice;
        RawSide rawBob;
        TransferSide aliceSide;
        TransferSide bobSide;
        const std::string rawConf = ok ? fleet.member(2).conference->getConfId() : std::string();
        // The raw road has no flow control from its receiver: in a resumable session the
        // server's backlog towards him, kept until he acknowledges it, passes its bound
        // within a file this size and his session is ended. It runs as without resume.
        for (long i = 2; ok && i < 4; ++i) {
            ok = KtSdk_SetResume(fleet.member(i).factory, 0) == KTSDK_OK;
        }
        if (ok && !(rawAlice.open(fleet.member(2).factory, server.address(), rawConf) &&
                    rawBob.open(fleet.member(3).factory, server.address(), rawConf))) {
            ok = false;
            why = "the raw road's file streams did not open";
        }
        if (ok) {
            aliceSide.transfers =
                KtSdk_OpenFileTransfers(fleet.member(0).factory, fleet.member(0).conference,
                                        fleet.member(0).stream, &aliceSide);
            bobSide.transfers =
                KtSdk_OpenFileTransfers(fleet.member(1).factory, fleet.member(1).conference,
                                        fleet.member(1).stream, &bobSide);
            ok = aliceSide.transfers != nullptr && bobSide.transfers != nullptr;
            if (!ok) {
                why = "the transfers did not open";
            }
        }
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        const auto shared = std::make_shared<const std::string>(bytes);
        // A pair of rounds first, unmeasured: connections warm, the server's buffers grown.
        // Then pairs of one raw road and one transfer, in turns which goes first, so that a
        // change in the machine's load meets both alike.
        const auto rawRound = [&](Clock::duration& took) {
            rawBob.expect(size);
            const Clock::time_point start = Clock::now();
            rawAlice.send(&bytes);
            if (!rawBob.waitReceived()) {
                why = "the raw road did not deliver the file";
                return false;
            }
            took = Clock::now() - start;
            return true;
        };
        const auto transferRound = [&](Clock::duration& fromOffer, Clock::duration& fromCall) {
            bobSide.expect();
            const Clock::time_point start = Clock::now();
            const std::string id = aliceSide.transfers->sendBuffer("bench.bin", shared);
            const int result = id.empty() ? -1 : bobSide.wait();
            if (result != KTSDK_TRANSFER_OK) {
                why = std::string("the transfer did not complete: ") +
                      (result < 0 ? "no end in time" : KtSdk_TransferResultText(result));
                return false;
            }
            const Clock::time_point end = Clock::now();
            fromOffer = end - bobSide.offeredAt;
            fromCall = end - start;
            return true;
        };
        for (int round = -1; ok && round < rounds; ++round) {
            Clock::duration raw{};
            Clock::duration fromOffer{};
            Clock::duration fromCall{};
            ok = round % 2 == 0 ? rawRound(raw) && transferRound(fromOffer, fromCall)
                                : transferRound(fromOffer, fromCall) && rawRound(raw);
            if (ok && round >= 0) {
                figures.raw.push_back(mibPerSecond(size, raw));
                figures.library.push_back(mibPerSecond(size, fromOffer));
                figures.call.push_back(mibPerSecond(size, fromCall));
            }
        }
        KtSdk_CloseFileTransfers(aliceSide.transfers);
        KtSdk_CloseFileTransfers(bobSide.transfers);
        rawAlice.end();
        rawBob.end();
        ok = fleet.endAll(Clock::now() + std::chrono::seconds(10)) && ok;
        KT_ConferenceFacade::instance()->fini();
        fleet.closeFactories();
    }
    CloseConferenceFactoryCreator();
    ok = server.stopCleanly(&why) && ok;
    return ok;
}

int usage() {
    std::fprintf(stderr, "usage: bench_transfer [--rounds N] [--mib N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    long mib = 64;
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const long n = i + 1 < args.size() ? std::atol(args[i + 1].c_str()) : 0;
        if (n <= 0) {
            return usage();
        }
        if (args[i] == "--rounds") {
            rounds = static_cast<int>(n);
        } else if (args[i] == "--mib") {
            mib = n;
        } else {
            return usage();
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t size = static_cast<std::size_t>(mib) << 20;

    ktbench::BenchReport report("bench_transfer");
    const std::string what =
        " (" + std::to_string(mib) + " MiB, median of " + std::to_string(rounds) + ")";
    bool ok = true;
    const ktbench::RunCertificates certs;
    for (const bool tls : {false, true}) {
        const std::string key = tls ? "tls" : "plain";
        Figures figures;
        std::string why;
        if (tls && !certs.ok()) {
            why = "cannot make the run's certificates";
        }
        if (!why.empty() || !measure(rounds, size, figures, why, tls ? &certs : nullptr)) {
            std::fprintf(stderr, "bench_transfer (%s): %s\n", key.c_str(), why.c_str());
            report.note(key + ": " + why);
            ok = false;
            continue;
        }
        const double raw = median(figures.raw);
        const double library = median(figures.library);
        const double call = median(figures.call);
        const std::string road = tls ? " over TLS" : "";
        report.add("transfer/" + key + "/raw", raw, "MiB/s",
                   "raw file road through ktserver" + road + what);
        const std::string anchor = "transfer/" + key + "/raw";
        report.add("transfer/" + key + "/library", library, "MiB/s",
                   "file transfer through ktserver" + road + ", from the offer" + what, anchor);
        report.add("transfer/" + key + "/call", call, "MiB/s",
                   "file transfer" + road + ", from the call (its SHA-256 first)", anchor);
        report.add("transfer/" + key + "/file_ratio", Figures::ratio(figures.library, figures.raw),
                   "x", "file transfer from the offer / raw file road" + road, anchor);
        report.add("transfer/" + key + "/call_ratio", Figures::ratio(figures.call, figures.raw),
                   "x", "file transfer from the call / raw file road" + road, anchor);
    }
    return report.write() && ok ? 0 : 1;
}
