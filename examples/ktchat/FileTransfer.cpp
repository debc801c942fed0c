/*
 * Moves a file through a conference as an offer followed by raw blocks, and checks it by SHA-256
 * on arrival. FileSender opens a file or a buffer, which fills in the offer for makeOfferMessage;
 * its pump then hands out blocks, and blockSent makes room in the window for more. On the other
 * side parseOffer checks the message, and FileReceiver matches bytes to offers purely by order,
 * with offer and data both driving one pump. Outcomes gather until takeResults collects them.
 * Neither class locks, so calls on one object must not overlap.
 */
#include "FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace ktchat {

// ---------------------------------------------------------------- SHA-256

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(new Context) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the digest context is freed
        // here. EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(ctx_->md);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_->md);
}

void Sha256::update(const void* data, size_t length) {
    if (length > 0) {
        EVP_DigestUpdate(ctx_->md, data, length);
    }
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &length);
    // A finalised context takes no more data, so a new digest is begun at once for the next use of
    // the object.
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 gives "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.finishHex();
}

// ---------------------------------------------------------------- offers

const char* const kOfferSubType = "file_offer";
const char* const kOfferContentType = "application/json";

namespace {

// Larger offers are refused rather than waited for.
const std::uint64_t kMaxOfferSize = std::uint64_t(1) << 40;

// Checks for 64 hex digits and turns A to F into lower case in place, because FileReceiver::finish
// compares the text with the lower-case output of finishHex. After a false result the text may be
// partly changed.
bool isSha256Hex(std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Cuts at a slash or a backslash, so a peer's "C:\tmp\a.txt" gives "a.txt". A path that ends in a
// separator gives an empty string.
std::string lastComponent(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

Sptr<PageMessage> makeOfferMessage(const FileOffer& offer) {
    Sptr<PageMessage> message = PageMessage::create();
    // A null message is passed on, so callers must test the result.
    if (!message) {
        return message;
    }
    nlohmann::json body = {{"name", offer.name}, {"size", offer.size}, {"sha256", offer.sha256}};
    message->setMessageSubType(kOfferSubType);
    message->setContentType(kOfferContentType);
    // A file name need not be valid UTF-8. The replace handler substitutes the bad bytes, where
    // the default one would throw.
    message->setBody(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return message;
}

// The subtype alone marks a message as an offer. The offer argument is written only when the
// result is Valid.
OfferStatus parseOffer(const std::string& subType, const std::string&, const std::string& body,
                       FileOffer& offer) {
    if (subType != kOfferSubType) {
        return OfferStatus::NotAnOffer;
    }
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends as Invalid below.
    const nlohmann::json obj = nlohmann::json::parse(body, nullptr, false);
    if (!obj.is_object()) {
        return OfferStatus::Invalid;
    }
    const auto name = obj.find("name");
    const auto size = obj.find("size");
    const auto sha = obj.find("sha256");
    // is_number_unsigned turns away negative and fractional sizes, so the conversion to uint64_t
    // cannot wrap.
    if (name == obj.end() || !name->is_string() || size == obj.end() ||
        !size->is_number_unsigned() || sha == obj.end() || !sha->is_string()) {
        return OfferStatus::Invalid;
    }
    FileOffer parsed;
    parsed.name = name->get<std::string>();
    parsed.size = size->get<std::uint64_t>();
    parsed.sha256 = sha->get<std::string>();
    // A size of 0 is accepted. isSha256Hex also puts the digest into lower case before it is
    // handed out.
    if (parsed.name.empty() || parsed.size > kMaxOfferSize || !isSha256Hex(parsed.sha256)) {
        return OfferStatus::Invalid;
    }
    offer = parsed;
    return OfferStatus::Valid;
}

std::string safeFileName(const std::string& announced) {
    std::string name = lastComponent(announced);
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = '_';
        }
    }
    // Erasing one dot at a time shrinks a run of dots to a single one: "a...b" becomes "a..b",
    // then "a.b".
    for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..")) {
        name.erase(at, 1);
    }
    // "dir/" arrives here as an empty name and ".." as ".", and neither can name a file.
    if (name.empty() || name == ".") {
        return "download";
    }
    if (name[0] == '.') {
        // Not hidden in the download directory.
        name.insert(0, "_");
    }
    // Room for a "-N" to keep it unique and the ".part" of a transfer in progress,
    // without cutting a UTF-8 sequence.
    const size_t kMaxName = 200;
    if (name.size() > kMaxName) {
        size_t cut = kMaxName;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where
        // that character starts. If one fills bytes 199 to 201, name[200] is a continuation and
        // the cut falls to 199.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

// ---------------------------------------------------------------- receiving

struct FileReceiver::Active {
    std::string from;
    FileOffer offer;
    std::string name;
    std::string path;
    // Bytes are written here; the final path appears only once the hash has matched.
    std::string partPath;
    // Null when bytes are only checked, or when no file could be opened.
    std::FILE* file = nullptr;
    Sha256 sha;
    std::uint64_t received = 0;
    // The first thing that went wrong. Once it is set, nothing more is written.
    std::string error;
};

FileReceiver::FileReceiver(std::string downloadDir) : dir_(std::move(downloadDir)) {}

FileReceiver::~FileReceiver() {
    // A transfer cut short by destruction has its part file removed and gives no Result.
    if (active_ && active_->file != nullptr) {
        std::fclose(active_->file);
        std::remove(active_->partPath.c_str());
    }
}

void FileReceiver::offer(const std::string& from, const FileOffer& offer) {
    offers_.emplace_back(from, offer);
    // The bytes may have come before their offer, or the size may be 0, so the transfer can
    // already be complete.
    pump();
}

void FileReceiver::data(const char* bytes, size_t length) {
    // The held and the new bytes are dropped together: with exactly 16 MiB held, one more byte
    // clears it all. While an offer is open the limit does not apply, as pump uses the bytes up at
    // once.
    if (!busy() && unclaimed_.size() + length > kMaxUnclaimed) {
        Result dropped;
        dropped.error = "dropped " + std::to_string(unclaimed_.size() + length) +
                        " bytes of file data that no offer announced";
        results_.push_back(dropped);
        unclaimed_.clear();
        return;
    }
    unclaimed_.append(bytes, length);
    pump();
}

std::vector<FileReceiver::Result> FileReceiver::takeResults() {
    std::vector<Result> out;
    out.swap(results_);
    return out;
}

// Runs until offers or bytes give out. With offers of 3 and 5 bytes and 10 bytes held, it
// completes both and leaves 2 bytes unclaimed for an offer still to come.
void FileReceiver::pump() {
    for (;;) {
        if (!active_) {
            if (offers_.empty()) {
                return;
            }
            start();
        }
        const std::uint64_t remaining = active_->offer.size - active_->received;
        // Tested before unclaimed_, so that an empty file finishes without waiting for data.
        if (remaining == 0) {
            finish();
            continue;
        }
        if (unclaimed_.empty()) {
            return;
        }
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(remaining, unclaimed_.size()));
        consume(unclaimed_.data(), n);
        unclaimed_.erase(0, n);
    }
}

void FileReceiver::start() {
    active_.reset(new Active);
    active_->from = offers_.front().first;
    active_->offer = offers_.front().second;
    offers_.pop_front();
    active_->name = safeFileName(active_->offer.name);
    // file stays null, and the transfer is only counted and hashed.
    if (dir_.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        active_->error = "cannot create " + dir_ + ": " + ec.message();
        return;
    }
    // Never over an existing file: "name-1.ext", "name-2.ext", ...
    const std::filesystem::path base(active_->name);
    const std::string stem = base.stem().string();
    const std::string ext = base.extension().string();
    // Tries the plain name, then "-1" to "-999" before the extension: "a.txt" becomes "a-1.txt". A
    // name whose ".part" exists counts as taken too.
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? active_->name : stem + "-" + std::to_string(n) + ext;
        const std::string path = dir_ + "/" + candidate;
        const std::string part = path + ".part";
        if (std::filesystem::exists(path, ec)) {
            continue;
        }
        // O_EXCL: neither an existing file nor a planted link is written through.
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth another try; an error such as a missing permission ends
            // the search.
            if (errno == EEXIST) {
                continue;
            }
            active_->error = "cannot write " + part + ": " + std::strerror(errno);
            return;
        }
        active_->file = ::fdopen(fd, "wb");
        if (active_->file == nullptr) {
            ::close(fd);
            ::unlink(part.c_str());
            active_->error = "cannot write " + part;
            return;
        }
        active_->name = candidate;
        active_->path = path;
        active_->partPath = part;
        return;
    }
    active_->error = "no free name for " + active_->name + " in " + dir_;
}

void FileReceiver::consume(const char* bytes, size_t length) {
    // Hashing and counting go on even after an error. The stream has no marks between files, so
    // the next transfer starts in the right place only if this one uses up all its announced
    // bytes.
    active_->sha.update(bytes, length);
    active_->received += length;
    if (active_->file != nullptr && active_->error.empty() &&
        std::fwrite(bytes, 1, length, active_->file) != length) {
        active_->error = "cannot write " + active_->partPath + ": " + std::strerror(errno);
    }
}

void FileReceiver::finish() {
    // Moving active_ out leaves it null, which tells pump to start the next offer.
    std::unique_ptr<Active> done(std::move(active_));
    Result result;
    result.from = done->from;
    result.name = done->name;
    result.size = done->offer.size;
    result.error = done->error;
    const bool hashOk = done->sha.finishHex() == done->offer.sha256;
    if (done->file != nullptr) {
        // fclose writes out what is still buffered, so a full disk may show only here. It must
        // come before the rename, or an incomplete file could get the final name.
        if (std::fclose(done->file) != 0 && result.error.empty()) {
            result.error = "cannot write " + done->partPath + ": " + std::strerror(errno);
        }
        done->file = nullptr;
        if (hashOk && result.error.empty() &&
            std::rename(done->partPath.c_str(), done->path.c_str()) == 0) {
            result.path = done->path;
        } else {
            if (hashOk && result.error.empty()) {
                result.error = "cannot rename " + done->partPath + ": " + std::strerror(errno);
            }
            // Reached after a wrong hash, a write error or a failed rename. A wrong hash leaves
            // the error empty, with ok false.
            std::remove(done->partPath.c_str());
        }
    }
    // Without a download directory, ok still tells whether the bytes matched, while path stays
    // empty.
    result.ok = hashOk && result.error.empty();
    results_.push_back(result);
}

// ---------------------------------------------------------------- sending

bool FileSender::openFile(const std::string& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    struct stat st;
    // fopen can succeed on a directory, so the file type is tested as well.
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        // EINVAL marks a file that opened but did not pass the type test. errno is read before
        // fclose can change it.
        const int err = file == nullptr ? errno : EINVAL;
        if (file != nullptr) {
            std::fclose(file);
        }
        if (error != nullptr) {
            *error = "cannot read " + path + ": " +
                     (err == EINVAL ? std::string("not a regular file") : std::strerror(err));
        }
        return false;
    }
    // file_ owns the handle from here on, so the reset on failure closes it.
    file_.reset(file);
    Sha256 sha;
    char buffer[64 * 1024];
    std::uint64_t size = 0;
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        sha.update(buffer, n);
        // Counting the bytes read, rather than using st_size, makes size and hash describe the
        // same data.
        size += n;
    }
    if (std::ferror(file) || std::fseek(file, 0, SEEK_SET) != 0) {
        if (error != nullptr) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
        }
        file_.reset();
        return false;
    }
    offer_.name = lastComponent(path);
    offer_.size = size;
    offer_.sha256 = sha.finishHex();
    memory_.clear();
    queued_ = confirmed_ = 0;
    inFlight_ = 0;
    return true;
}

void FileSender::openMemory(const std::string& name, std::string bytes) {
    file_.reset();
    memory_ = std::move(bytes);
    offer_.name = name;
    // Taken from memory_, since bytes has been moved from.
    offer_.size = memory_.size();
    offer_.sha256 = sha256Hex(memory_);
    queued_ = confirmed_ = 0;
    inFlight_ = 0;
}

// Call it once to fill the window and again after blockSent. True means only that nothing failed:
// the window may be full or everything queued, and done() tells when the transfer is over. With 8
// KiB blocks, 20000 bytes go out as 8192, 8192 and 3616.
bool FileSender::pump(const SendBlock& send, std::string* error) {
    char buffer[kBlock];
    while (inFlight_ < static_cast<int>(kWindow) && queued_ < offer_.size) {
        const unsigned int n =
            static_cast<unsigned int>(std::min<std::uint64_t>(kBlock, offer_.size - queued_));
        const char* block = buffer;
        if (file_) {
            // Reading goes on where the last call stopped. A short read means the announced size
            // can no longer be met.
            if (std::fread(buffer, 1, n, file_.get()) != n) {
                if (error != nullptr) {
                    *error = "the file changed while it was being sent";
                }
                return false;
            }
        } else {
            block = memory_.data() + queued_;
        }
        // buffer is used again for the next block, so send must be finished with the data when it
        // returns.
        if (!send(block, n)) {
            if (error != nullptr) {
                *error = "the library refused a file block";
            }
            return false;
        }
        queued_ += n;
        ++inFlight_;
    }
    return true;
}

}  // namespace ktchat
