// Sending and receiving files over a file stream.
//
// A transfer is announced by a page message on the text stream (an "offer": name, size,
// SHA-256), then its bytes follow as file blocks. The two travel on different connections,
// so blocks may arrive before their offer; the receiver holds them until it comes. File
// blocks carry no sender, so a conference carries one transfer at a time: bytes of two
// senders at once would interleave (and fail the SHA-256 check).
#ifndef KTCHAT_FILETRANSFER_H
#define KTCHAT_FILETRANSFER_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <KtSdk.h>

namespace ktchat {

// SHA-256 through OpenSSL EVP.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t length);
    // Lower-case hex; the object is reset afterwards.
    std::string finishHex();

  private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

std::string sha256Hex(const std::string& data);

struct FileOffer {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Subtype and content type of an offer message.
extern const char* const kOfferSubType;
extern const char* const kOfferContentType;

Sptr<PageMessage> makeOfferMessage(const FileOffer& offer);

enum class OfferStatus { NotAnOffer, Invalid, Valid };
// Reads an offer from the fields of a received page message.
OfferStatus parseOffer(const std::string& subType, const std::string& contentType,
                       const std::string& body, FileOffer& offer);

// A name under which an announced file may be saved in the download directory: its last
// path component, without "..", separators or control characters; never empty.
std::string safeFileName(const std::string& announced);

// Assembles inbound file bytes into the offered files, in the order they were offered.
class FileReceiver {
  public:
    struct Result {
        std::string from;
        std::string name;  // as saved
        std::string path;  // empty when nothing was written
        std::uint64_t size = 0;
        bool ok = false;
        std::string error;  // why it failed; empty when only the checksum differed
    };

    // With an empty directory the bytes are only checked, never written.
    explicit FileReceiver(std::string downloadDir);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    void offer(const std::string& from, const FileOffer& offer);
    void data(const char* bytes, size_t length);
    // Transfers finished (or failed) since the last call, in order.
    std::vector<Result> takeResults();
    // Whether bytes are still expected.
    bool busy() const { return active_ != nullptr || !offers_.empty(); }

    // Bytes held without an offer beyond this are dropped (and reported).
    static const size_t kMaxUnclaimed = 16u << 20;

  private:
    struct Active;
    void pump();
    void start();
    void consume(const char* bytes, size_t length);
    void finish();

    const std::string dir_;
    std::deque<std::pair<std::string, FileOffer>> offers_;
    std::string unclaimed_;
    std::unique_ptr<Active> active_;
    std::vector<Result> results_;
};

// Sends one file as a window of blocks in flight: a block is counted in flight from
// sendFileBlock until its onSendFileBlock.
class FileSender {
  public:
    using SendBlock = std::function<bool(const char* data, unsigned int length)>;

    static const unsigned int kBlock = MAX_FILE_BLOCK;
    // 64 blocks (512 KiB) in flight keep the worker writing while confirmations come
    // back: bench_data measures about the raw socket's throughput with 64, and only
    // 0.6-0.8 of it with 16.
    static const unsigned int kWindow = 64;

    // Reads the file once for its size and SHA-256.
    bool openFile(const std::string& path, std::string* error);
    void openMemory(const std::string& name, std::string bytes);

    const FileOffer& offer() const { return offer_; }
    // Queues blocks until the window is full or everything is queued.
    bool pump(const SendBlock& send, std::string* error);
    void blockSent(int length) {
        confirmed_ += static_cast<std::uint64_t>(length);
        --inFlight_;
    }
    std::uint64_t confirmed() const { return confirmed_; }
    bool done() const { return confirmed_ >= offer_.size && inFlight_ <= 0; }

  private:
    FileOffer offer_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
    std::string memory_;
    std::uint64_t queued_ = 0;
    std::uint64_t confirmed_ = 0;
    int inFlight_ = 0;
};

}  // namespace ktchat

#endif
