/*
 * Builds a complete conference in one process for file transfer tests: a server, optionally with
 * TLS or behind a FaultRelay, and one Member per user. SetUp() readies the library and a scratch
 * directory, start() brings all members into one conference with a text stream and transfers,
 * leave() takes one out early, and TearDown() releases everything in order of dependence.
 * TransferRecorder and MemorySink turn callbacks into log lines and stored state. Where both are
 * kept, the state is stored first, so a test woken by the log finds it in place.
 */
#include "transfer/TransferFixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "CertMaker.h"
#include "KT_Tuning.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "entry/KT_ConferenceFactory.h"
#include "transfer/KT_TransferStore.h"
#include "transfer/KT_TransferTuning.h"

namespace kttest {

// ---------------------------------------------------------------- recorder

void TransferRecorder::onOffer(const FileTransferInfo& offer) {
    // The policy is copied under the lock and run outside it, so it may call the recorder's own
    // methods without deadlock. With no policy set, the offer is only recorded.
    Policy policy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offers_.push_back(offer.id);
        policy = policy_;
    }
    // Logged before the policy runs, so the offer's line comes ahead of those the policy causes.
    log.add("onOffer " + offer.id + " " + offer.sender + " " + offer.name + " " +
            std::to_string(offer.size));
    if (policy) {
        policy(offer);
    }
}

void TransferRecorder::onProgress(const FileTransferInfo& transfer, std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every report is kept in order of arrival, so a test can check how the count moved and
        // not just where it ended.
        progress_[transfer.id].push_back(bytes);
    }
    log.add("onProgress " + transfer.id + " " + std::to_string(bytes));
}

void TransferRecorder::onPeerAnswer(const FileTransferInfo& transfer, const std::string& peer,
                                    bool accepted) {
    log.add("onPeerAnswer " + transfer.id + " " + peer + (accepted ? " accepted" : " declined"));
}

void TransferRecorder::onPeerResult(const FileTransferInfo& transfer, const std::string& peer,
                                    int result) {
    log.add("onPeerResult " + transfer.id + " " + peer + " " + std::to_string(result));
}

void TransferRecorder::onFinished(const FileTransferInfo& transfer, int result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the log line, so finished() has the details as soon as waitFinished()
        // returns.
        finished_[transfer.id] = transfer;
    }
    log.add("onFinished " + transfer.id + " " + std::to_string(result));
}

void TransferRecorder::setPolicy(Policy policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::move(policy);
}

// Returns the result from the first matching line, or -1 if the wait fails.
int TransferRecorder::waitFinished(const std::string& id) {
    if (!log.waitFor("onFinished " + id + " *")) {
        return -1;
    }
    for (const std::string& e : log.events()) {
        // The closing space keeps id "7" from matching a line for "71"; "onFinished 7 0" gives 0.
        const std::string prefix = "onFinished " + id + " ";
        if (e.compare(0, prefix.size(), prefix) == 0) {
            return std::stoi(e.substr(prefix.size()));
        }
    }
    return -1;
}

// An id that has not finished yields a default-constructed info.
FileTransferInfo TransferRecorder::finished(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_[id];
}

std::vector<std::string> TransferRecorder::offers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_;
}

// n counts from 1: waitOffer(2) returns the second offer's id, and a failed wait gives an empty
// string.
std::string TransferRecorder::waitOffer(std::size_t n) {
    if (!log.waitFor("onOffer *", n)) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_.size() >= n ? offers_[n - 1] : std::string();
}

std::vector<std::uint64_t> TransferRecorder::progress(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_[id];
}

// ---------------------------------------------------------------- sink

bool MemorySink::write(std::uint64_t offset, const char* data, std::size_t length) {
    // The hook runs before the lock is taken, so it may block or look into the sink without
    // holding up other callers.
    if (onWrite) {
        onWrite(offset);
    }
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once false, this stays false. After 100 bytes, a write at offset 100 keeps it true,
        // while one at 50, or any after close(), clears it.
        inOrder_ = inOrder_ && offset == bytes_.size() && closed_ < 0;
        // Only the start offset counts: with refuseAt_ 1000, 64 bytes at 990 are taken whole and a
        // write at 1000 is refused. Bytes are appended in order of arrival whatever their offset,
        // which is why inOrder_ is kept beside them.
        if (offset < refuseAt_) {
            bytes_.append(data, length);
            taken = true;
        }
    }
    // A refused write is logged too.
    log.add("write");
    return taken;
}

void MemorySink::close(bool verified) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second close also counts as out of order. closed_ is negative until the first one,
        // then 1 for verified or 0.
        inOrder_ = inOrder_ && closed_ < 0;
        closed_ = verified ? 1 : 0;
    }
    log.add(std::string("close ") + (verified ? "1" : "0"));
}

std::string MemorySink::bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

bool MemorySink::inOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inOrder_;
}

int MemorySink::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// ---------------------------------------------------------------- fixture

void TransferTest::SetUp() {
    ASSERT_EQ(0, KT_ConferenceFacade::instance()->init());
    creator_ = OpenConferenceFactoryCreator();
    ASSERT_NE(nullptr, creator_);
    // mkdtemp writes the final name into this array, so it cannot be a string literal. dir_ is set
    // only on success, and TearDown() removes nothing while it is empty.
    char dir[] = "/tmp/kt-transfer-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    dir_ = dir;
}

void TransferTest::TearDown() {
    // Transfers first, then the conferences: the text streams must outlive the transfers.
    for (const std::string& name : order_) {
        Member& m = *members_[name];
        if (m.transfers != nullptr) {
            KtSdk_CloseFileTransfers(m.transfers);
            m.transfers = nullptr;
        }
    }
    for (const std::string& name : order_) {
        Member& m = *members_[name];
        if (m.factory == nullptr) {
            continue;
        }
        // The cast reaches the factory's own list of conferences, so the loop does not depend on
        // what m.conference holds.
        KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(m.factory);
        for (IConference* conference : factory->conferences()) {
            m.factory->endConference(conference, false);
        }
    }
    // Waits for the live objects to go before the facade and the factories are taken down beneath
    // them.
    EXPECT_TRUE(eventually([] {
        return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0;
    })) << "conferences or connections were not freed";
    KT_ConferenceFacade::instance()->fini();
    for (const std::string& name : order_) {
        Member& m = *members_[name];
        if (m.factory != nullptr) {
            // The subscriber is a field of Member, so it is taken off before the factory is closed
            // and deleted.
            m.factory->unregisterSubscriber(&m.factorySub);
            creator_->closeConferenceFactory(m.factory);
            delete m.factory;
            m.factory = nullptr;
        }
    }
    CloseConferenceFactoryCreator();
    if (relay_) {
        relay_->stop();
    }
    if (server_) {
        server_->stop();
    }
    // Tuning is global to the process; without the resets, one test's values would carry over into
    // the next.
    KT_Tuning::reset();
    KT_TransferTuning::reset();
    if (!dir_.empty()) {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
    }
}

// With a relay, members dial it instead of the server, so all their traffic can be counted and
// cut.
std::string TransferTest::address() const {
    return relay_ ? relay_->address() : "127.0.0.1:" + std::to_string(server_->port());
}

// An unknown name throws std::out_of_range.
Member& TransferTest::member(const std::string& name) {
    return *members_.at(name);
}

// names must not be empty, as the first one is the organiser. On failure it reports, returns false
// and leaves what was built for TearDown().
bool TransferTest::start(const std::vector<std::string>& names, Options options) {
    ktserver::KtServerOptions serverOptions;
    for (const std::string& name : names) {
        // The same rule makes the password in createConferenceFactory() below: "ann" logs in with
        // "ann-pw".
        serverOptions.accounts[name] = name + "-pw";
    }
    if (options.tls) {
        ktserver::CertSpec authority;
        authority.commonName = "transfer authority";
        authority.authority = true;
        const ktserver::Pem ca = ktserver::CertMaker::selfSigned(authority);
        ktserver::CertSpec leaf;
        leaf.dnsNames = {"localhost"};
        leaf.ipAddresses = {"127.0.0.1"};
        const ktserver::Pem identity = ktserver::CertMaker::signedBy(leaf, ca);
        caFile_ = dir_ + "/ca.pem";
        if (!ktserver::CertMaker::writeFile(caFile_, ca.cert, false) ||
            !ktserver::CertMaker::writeFile(dir_ + "/server.pem", identity.cert, false) ||
            !ktserver::CertMaker::writeFile(dir_ + "/server.key", identity.key, true)) {
            ADD_FAILURE() << "cannot write the certificates";
            return false;
        }
        serverOptions.tlsCertFile = dir_ + "/server.pem";
        serverOptions.tlsKeyFile = dir_ + "/server.key";
        serverOptions.tlsOnly = true;
    }
    server_.reset(new ktserver::KtServer(serverOptions));
    std::string why;
    // The server starts first because the relay needs its port.
    if (!server_->start(&why)) {
        ADD_FAILURE() << "server: " << why;
        return false;
    }
    if (options.relay) {
        relay_.reset(new FaultRelay(server_->port()));
        if (!relay_->start(&why)) {
            ADD_FAILURE() << "relay: " << why;
            return false;
        }
    }
    for (const std::string& name : names) {
        // Members live on the heap, so the subscriber addresses given to the library stay valid
        // when the pointer moves into members_.
        std::unique_ptr<Member> m(new Member);
        m->name = name;
        m->factory = creator_->createConferenceFactory(name, name + "-pw");
        if (m->factory == nullptr) {
            ADD_FAILURE() << "no factory for " << name;
            return false;
        }
        m->factory->registerSubscriber(&m->factorySub);
        // A negative window leaves the library's own setting alone.
        if (options.resumeWindow >= 0) {
            EXPECT_EQ(KTSDK_OK, KtSdk_SetResume(m->factory, options.resumeWindow));
        }
        if (options.tls) {
            KtSdk_TlsSettings tls = {};
            tls.caFile = caFile_.c_str();
            EXPECT_EQ(KTSDK_OK, KtSdk_SetTls(m->factory, &tls));
        }
        // TearDown() walks order_, so a member is listed once its factory exists.
        order_.push_back(name);
        members_[name] = std::move(m);
    }
    // The first creates the conference and adds the others, who join.
    Member& organiser = member(names[0]);
    if (!organiser.factory->createConference(address(), "text", "transfers", "", "", false, 1,
                                             "") ||
        !organiser.factorySub.log.waitFor("onCreateConference*")) {
        ADD_FAILURE() << "no conference";
        return false;
    }
    organiser.conference = organiser.factorySub.conference();
    organiser.conference->registerSubscriber(&organiser.conferenceSub);
    const std::string confId = organiser.conference->getConfId();
    // The wait asks for the i-th line, since earlier additions are in the same log: the third name
    // waits for the second one.
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (!organiser.conference->addParticipant(names[i], "member") ||
            !organiser.conferenceSub.log.waitFor("onAddParticipant*", i)) {
            ADD_FAILURE() << "cannot add " << names[i];
            return false;
        }
    }
    for (const std::string& name : names) {
        Member& m = member(name);
        // The organiser already has its conference and skips the join, then goes through the
        // stream and transfer steps like the others.
        if (m.conference == nullptr) {
            if (!m.factory->joinConference(address(), confId, 1, "") ||
                !m.factorySub.log.waitFor("onJoinConference")) {
                ADD_FAILURE() << name << " cannot join";
                return false;
            }
            m.conference = m.factorySub.conference();
            m.conference->registerSubscriber(&m.conferenceSub);
        }
        if (!m.conference->createTextStream("both") ||
            !m.conferenceSub.log.waitFor("onCreateTextStream*")) {
            ADD_FAILURE() << name << " has no text stream";
            return false;
        }
        m.text = m.conferenceSub.textStream();
        m.text->registerSubscriber(&m.textSub);
        // Opened last, because it needs the conference and the text stream that the callbacks
        // above delivered.
        m.transfers = KtSdk_OpenFileTransfers(m.factory, m.conference, m.text, &m.recorder);
        if (m.transfers == nullptr) {
            ADD_FAILURE() << name << " has no transfers";
            return false;
        }
    }
    return true;
}

// Closes in the same order as TearDown() and clears the pointers so that nothing is closed twice.
// The factory stays for TearDown() to delete.
void TransferTest::leave(const std::string& name) {
    Member& m = member(name);
    if (m.transfers != nullptr) {
        KtSdk_CloseFileTransfers(m.transfers);
        m.transfers = nullptr;
    }
    if (m.conference != nullptr) {
        m.factory->endConference(m.conference, false);
        m.conference = nullptr;
        m.text = nullptr;
    }
}

// Replaces a file of the same name. A failed write marks the test as failed but still returns the
// path.
std::string TransferTest::makeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(static_cast<bool>(out)) << path;
    return path;
}

// A directory that cannot be opened gives an empty list. The names are sorted because readdir
// promises no order.
std::vector<std::string> TransferTest::listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file reads as an empty string, just like an empty one.
std::string TransferTest::slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The same size and seed give the same bytes on every platform, as the standard fixes the output
// of mt19937, so a failing case can be repeated.
std::string TransferTest::randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 gen(seed);
    for (char& c : bytes) {
        c = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

std::string TransferTest::sha256Hex(const std::string& bytes) {
    KT_Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.finishHex();
}

}  // namespace kttest
