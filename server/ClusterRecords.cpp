// Cluster: the conference records in the key-value bucket. Every call runs on a store
// thread and posts its outcome back to the loop.
#include <cstring>

#include "ClusterListener.h"
#include "ClusterNats.h"
#include "ClusterStats.h"
#include "ServerEngine.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// What a seal adds to a record: its header, the node's name and the MAC.
const std::size_t kSealBytes = 128;
// NATS takes durations in nanoseconds while the options are in milliseconds: 60000 ms becomes
// 60000000000 ns.
constexpr std::int64_t kNanosPerMilli = 1000000;

// The answer goes by the server's figures on its way (on the loop, as every answer).
ClusterLink::Reply counted(ClusterStats* stats, ClusterStats::BucketOp op,
                           ClusterLink::Reply done) {
    // Without stats the answer passes through unwrapped.
    if (stats == nullptr) {
        return done;
    }
    // The wrapper keeps the raw stats pointer until the answer runs, so the stats object must
    // outlive every answer still queued.
    return [stats, op, done = std::move(done)](const ClusterLink::Entry& entry) {
        stats->bucketAnswered(op, entry.outcome);
        done(entry);
    };
}

// The NATS client keeps its last error per thread, so this must run on the thread of the failed
// call, before another NATS call replaces the text.
bool lastErrorSays(const char* text) {
    natsStatus status = NATS_OK;
    const char* last = nats_GetLastError(&status);
    return last != nullptr && std::strstr(last, text) != nullptr;
}

}  // namespace

// Of the 128 bytes set aside, the seal's fixed header takes 20 and the MAC 32, which leaves 76 for
// the node's name. A limit of 128 or less gives 0 rather than wrapping round in the unsigned
// subtraction. writeNow() still checks the real sealed size.
std::size_t Cluster::maxRecordBytes() const {
    const auto most = static_cast<std::size_t>(options_.maxRecordBytes);
    return most > kSealBytes ? most - kSealBytes : 0;
}

bool Cluster::openBucket(std::string* error) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bus::kBucket;
    config.History = 1;
    config.MaxValueSize = options_.maxRecordBytes;
    config.MaxBytes = options_.bucketBytes;
    config.TTL = options_.recordLifetime.count() * kNanosPerMilli;
    config.StorageType = js_FileStorage;
    // Every node asks for the same bucket; the others find it made, perhaps by a node
    // with other settings, whose the bucket then keeps.
    natsStatus s = js_CreateKeyValue(&nats_->bucket, nats_->jetStream, &config);
    // Whatever made the creation fail, the bucket may exist already, so the lookup decides. The
    // error text therefore tells of the lookup, not of the creation.
    if (s != NATS_OK) {
        s = js_KeyValue(&nats_->bucket, nats_->jetStream, bus::kBucket);
    }
    if (s != NATS_OK) {
        *error = std::string("no JetStream key-value bucket at ") + options_.url + ": " +
                 natsStatus_GetText(s);
        return false;
    }
    kvStatus* status = nullptr;
    // The bucket's real lifetime counts here, since fetchNow() judges the age of records by it. If
    // the status cannot be read, recordLifetimeMs_ keeps the value it had.
    if (kvStore_Status(&status, nats_->bucket) == NATS_OK) {
        recordLifetimeMs_ = static_cast<std::uint64_t>(kvStatus_TTL(status) / kNanosPerMilli);
        kvStatus_Destroy(status);
    }
    const auto wanted = static_cast<std::uint64_t>(options_.recordLifetime.count());
    if (recordLifetimeMs_ != wanted) {
        KTS_LOG(LogLevel::Warning,
                "cluster: the bucket %s keeps a record not written for %llu ms, not the %llu ms "
                "this node would give it; conferences nobody is in go after the bucket's time",
                bus::kBucket, static_cast<unsigned long long>(recordLifetimeMs_),
                static_cast<unsigned long long>(wanted));
    }
    return true;
}

// The callback and the entry move into the posted closure, so nothing in them refers to the store
// thread's stack when the loop runs it.
void Cluster::reply(Reply done, Entry entry) {
    engine_.post([done = std::move(done), entry = std::move(entry)] { done(entry); });
}

void Cluster::store(std::function<void()> task, Reply done) {
    // A task that waited in the queue past its time is refused unrun: the request behind
    // it has had its answer's worth of waiting.
    const auto queued = std::chrono::steady_clock::now();
    // A copy, because the closure takes one callback with it and the branch below needs another if
    // the queue refuses the closure.
    Reply late = done;
    auto run = [this, queued, task = std::move(task), late]() {
        // The connection is tested when the task's turn comes, not when it is queued, since it may
        // have gone in between. An Entry left at its default outcome is the answer for a task that
        // never ran.
        if (std::chrono::steady_clock::now() - queued > options_.requestTimeout || !up()) {
            reply(late, Entry());
            return;
        }
        task();
    };
    if (!store_.run(std::move(run))) {
        reply(std::move(done), Entry());
    }
}

void Cluster::fetch(const std::string& key, Reply done) {
    // Wrapping comes first, so that the early answer below and a refusal by store() are counted
    // like an answer from the bucket.
    done = counted(options_.stats, ClusterStats::BucketOp::Fetch, std::move(done));
    // An id that is not usable is answered as absent at once, without taking a place in the queue
    // or asking NATS.
    if (!usableId(key)) {
        Entry absent;
        absent.outcome = Outcome::Absent;
        reply(std::move(done), absent);
        return;
    }
    // The callback goes in twice: the task answers with the result, and store() answers with its
    // own copy when the task does not run.
    store([this, key, done] { reply(done, fetchNow(key)); }, done);
}

void Cluster::create(const std::string& key, const std::string& value, Reply done) {
    done = counted(options_.stats, ClusterStats::BucketOp::Create, std::move(done));
    // A new record has no revision to check, and generation 0 makes writeNow() seal it as
    // generation 1.
    store([this, key, value, done] { reply(done, writeNow(key, value, 0, 0, true)); }, done);
}

void Cluster::update(const std::string& key, const std::string& value, std::uint64_t revision,
                     std::uint64_t generation, Reply done) {
    done = counted(options_.stats, ClusterStats::BucketOp::Update, std::move(done));
    store(
        [this, key, value, revision, generation, done] {
            // The revision guards against a write in between; the generation is the one the caller
            // read, and writeNow() seals the next.
            reply(done, writeNow(key, value, revision, generation, false));
        },
        done);
}

void Cluster::remove(const std::string& key, std::uint64_t revision, Reply done) {
    done = counted(options_.stats, ClusterStats::BucketOp::Remove, std::move(done));
    store([this, key, revision, done] { reply(done, removeNow(key, revision)); }, done);
}

ClusterLink::Entry Cluster::fetchNow(const std::string& key) {
    Entry out;
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, nats_->bucket, key.c_str());
    // A missing key is a proper answer. Other errors return the default outcome, so that a failed
    // read is not taken for an absent record.
    if (s == NATS_NOT_FOUND) {
        out.outcome = Outcome::Absent;
        return out;
    }
    if (s != NATS_OK) {
        return out;
    }
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    const int length = kvEntry_ValueLen(entry);
    // The value belongs to the entry, so it is copied before kvEntry_Destroy() below.
    const std::string bytes(data != nullptr ? data : "",
                            static_cast<std::size_t>(length > 0 ? length : 0));
    out.revision = kvEntry_Revision(entry);
    // An empty value counts as deleted: it is what removeNow() writes before its purge, and it
    // carries no seal to open.
    const bool deleted = kvEntry_Operation(entry) != kvOp_Put || bytes.empty();
    kvEntry_Destroy(entry);
    if (deleted) {
        out.outcome = Outcome::Absent;  // claimed by a node that ends the conference
        return out;
    }
    Sealed sealed;
    const std::uint64_t now = wallMillis();
    // With a lifetime of 60000 ms and a backlog age of 30000 ms, a record sealed at 1000000 is
    // refused once the clock passes 1090000. A bucket without a lifetime gives 0, which turns the
    // age check off.
    const std::uint64_t oldest =
        recordLifetimeMs_ == 0 ? 0 : recordLifetimeMs_ + options_.backlogAge.count();
    // The key is the seal's channel, so under a shared key a record copied to another key does not
    // open.
    if (!seal_->open(ClusterSeal::Record, key, bytes, &sealed)) {
        refused(&Counters::forgedRecords, "a record", bytes);
        out.outcome = Outcome::Forged;
        return out;
    }
    if (oldest != 0 && sealed.timeMs + oldest < now) {
        // Written by a node, but longer ago than any record lives: played again.
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.replays;
        out.outcome = Outcome::Forged;
        return out;
    }
    out.outcome = Outcome::Done;
    out.value = std::move(sealed.body);
    out.generation = sealed.seq;
    out.writtenMs = sealed.timeMs;
    return out;
}

ClusterLink::Entry Cluster::writeNow(const std::string& key, const std::string& value,
                                     std::uint64_t revision, std::uint64_t generation,
                                     bool creating) {
    Entry out;
    std::string bytes;
    // An empty value is written bare, without a seal, as the claim that fetchNow() reads as
    // absent.
    if (!value.empty()) {
        Sealed sealed;
        sealed.origin = node_;
        // Each write raises the generation by one: a record read at 4 is written back as 5.
        sealed.seq = generation + 1;
        sealed.timeMs = wallMillis();
        sealed.body = value;
        bytes = seal_->seal(ClusterSeal::Record, key, sealed);
        out.generation = sealed.seq;
        out.writtenMs = sealed.timeMs;
        // Measured on the sealed bytes, since those are what the bucket limits, and before
        // anything is sent.
        if (bytes.size() > static_cast<std::size_t>(options_.maxRecordBytes)) {
            out.outcome = Outcome::TooLarge;
            return out;
        }
    }
    std::uint64_t next = 0;
    // Both calls are conditional: create needs a key without a live value, update needs the key's
    // last revision to be the one given. Of two nodes writing from the same revision, one wins.
    const natsStatus s = creating ? kvStore_Create(&next, nats_->bucket, key.c_str(), bytes.data(),
                                                   static_cast<int>(bytes.size()))
                                  : kvStore_Update(&next, nats_->bucket, key.c_str(), bytes.data(),
                                                   static_cast<int>(bytes.size()), revision);
    if (s == NATS_OK) {
        out.outcome = Outcome::Done;
        out.revision = next;
        out.value = value;
        return out;
    }
    // These refusals share the status NATS_ERR, so the error text tells them apart. A change in
    // the server's wording would turn a Conflict into the default outcome.
    if (s == NATS_ERR && lastErrorSays("wrong last sequence")) {
        out.outcome = Outcome::Conflict;
    } else if (s == NATS_ERR && lastErrorSays("message size exceeds")) {
        out.outcome = Outcome::TooLarge;
    } else if (s == NATS_ERR && lastErrorSays("maximum bytes")) {
        KTS_LOG(LogLevel::Error, "cluster: the bucket %s is full; record %s not written",
                bus::kBucket, key.c_str());
    }
    return out;
}

ClusterLink::Entry Cluster::removeNow(const std::string& key, std::uint64_t revision) {
    // Deletion takes no revision: an empty value written with the revision check claims
    // the record; then its subject is purged from the bucket's stream, which leaves no
    // delete marker behind.
    Entry out = writeNow(key, std::string(), revision, 0, false);
    // The purge follows only a claim that succeeded; after a conflict the record holds another
    // node's newer write and must stay.
    if (out.outcome == Outcome::Done) {
        jsOptions js;
        jsOptions_Init(&js);
        const std::string subject = bus::kBucketSubjects + key;
        // The subject limits the purge to this key; without it the whole stream would be emptied.
        // The options only point at the string, so it must live until the call returns.
        js.Stream.Purge.Subject = subject.c_str();
        jsErrCode code = static_cast<jsErrCode>(0);
        if (js_PurgeStream(nats_->jetStream, bus::kBucketStream, &js, &code) != NATS_OK) {
            KTS_LOG(LogLevel::Warning,
                    "cluster: record %s claimed but not purged (error %d); it goes with age",
                    key.c_str(), static_cast<int>(code));
        }
    }
    // A failed purge still returns Done, because the empty value already makes fetchNow() report
    // the record as absent.
    return out;
}

}  // namespace ktserver
