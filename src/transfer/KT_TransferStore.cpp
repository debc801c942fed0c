/*
 * Provides the two ends of a transfer's bytes and the SHA-256 over them. A source reads ranges by
 * offset from an open file or a string in memory. A target takes open(), then write() calls in
 * order, then commit() or discard(). The two file targets ignore the offset given to write() and
 * append to a ".part" file through TemporaryFile, which commit() renames; the sink target passes
 * the bytes to the application. A ".part" file not committed is removed with its target.
 */
#include "transfer/KT_TransferStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "KT_AppCall.h"

// ---------------------------------------------------------------- SHA-256

struct KT_Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

// Either the allocations and the digest start all succeed, or ctx_ ends up null. No half-made
// context is left, so the other methods test ctx_ and then use md freely.
KT_Sha256::KT_Sha256() : ctx_(new (std::nothrow) Context) {
    if (ctx_ != nullptr) {
        ctx_->md = EVP_MD_CTX_new();
        if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx_->md);
            delete ctx_;
            ctx_ = nullptr;
        }
    }
}

KT_Sha256::~KT_Sha256() {
    if (ctx_ != nullptr) {
        EVP_MD_CTX_free(ctx_->md);
        delete ctx_;
    }
}

void KT_Sha256::update(const void* data, std::size_t length) {
    if (ctx_ != nullptr && length > 0) {
        EVP_DigestUpdate(ctx_->md, data, length);
    }
}

std::string KT_Sha256::finishHex() {
    if (ctx_ == nullptr) {
        return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &length);
    // A finalised context takes no more data until it is initialised again, so this is what lets
    // the object hash another stream.
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xaf gives 'a' (0xaf >> 4 is 10), then 'f' (0xaf & 15 is 15).
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- sources

namespace {

// Owns fd_ and closes it when destroyed. The size is the one seen at opening: a file that grows
// later keeps its old length here, and one that shrinks makes read() fail.
class FileSource : public KT_TransferSource {
  public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, char* out, std::size_t length) override {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A
        // return of 0 means the file ended before length bytes were in; out may then be partly
        // filled.
        while (length > 0) {
            const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            out += n;
            length -= static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        return true;
    }

  private:
    const int fd_;
    const std::uint64_t size_;
};

class BufferSource : public KT_TransferSource {
  public:
    explicit BufferSource(Sptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    bool read(std::uint64_t offset, char* out, std::size_t length) override {
        // The offset is tested first so that the subtraction cannot wrap below zero. With 10
        // bytes, offset 8 and length 4 are refused because 4 > 10 - 8.
        if (offset > bytes_->size() || length > bytes_->size() - offset) {
            return false;
        }
        std::memcpy(out, bytes_->data() + offset, length);
        return true;
    }
    const char* bytes() const override { return bytes_->data(); }

  private:
    const Sptr<const std::string> bytes_;
};

}  // namespace

std::unique_ptr<KT_TransferSource> KT_TransferSource::file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below); reads of
    // a regular file ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close() may change errno, and the caller is to see why fstat failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    std::unique_ptr<KT_TransferSource> source(
        new (std::nothrow) FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
    // When the allocation fails no FileSource exists to own fd, so it has to be closed here.
    if (!source) {
        ::close(fd);
        errno = ENOMEM;
    }
    return source;
}

std::unique_ptr<KT_TransferSource> KT_TransferSource::buffer(Sptr<const std::string> bytes) {
    if (!bytes) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<KT_TransferSource> source(new (std::nothrow) BufferSource(std::move(bytes)));
    if (!source) {
        errno = ENOMEM;
    }
    return source;
}

// ---------------------------------------------------------------- targets

std::string KT_safeFileName(const std::string& offered) {
    const std::size_t cut = offered.find_last_of("/\\");
    std::string name = cut == std::string::npos ? offered : offered.substr(cut + 1);
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = '_';
        }
    }
    // One dot goes at a time and the search restarts, so longer runs shrink too: "a...b" becomes
    // "a..b", then "a.b". A bare "..." ends as ".", which the next test replaces.
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..")) {
        name.erase(at, 1);
    }
    if (name.empty() || name == ".") {
        return "download";
    }
    if (name[0] == '.') {
        // Not hidden in the directory, and never a name of the transfers' own.
        name.insert(0, "_");
    }
    // Room for a "-N" that keeps it unique and the ".part" of a transfer in progress.
    const std::size_t kMaxName = 200;
    if (name.size() > kMaxName) {
        // name[end] is the first byte to be cut off. While it is a UTF-8 continuation byte
        // (10xxxxxx) the cut would split a character, so it moves back: with a two-byte character
        // at bytes 199 and 200, end goes from 200 to 199 and the whole character is dropped.
        std::size_t end = kMaxName;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
            --end;
        }
        name.resize(end);
    }
    return name;
}

namespace {

// Reads errno when called, so callers use it before discard(), whose close() and unlink() may
// overwrite it.
std::string describeErrno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Bytes written through a buffer of its own into a file opened with O_EXCL, so that
// neither an existing file nor a planted link is written through.
class TemporaryFile {
  public:
    ~TemporaryFile() { discard(); }

    // False with errno set (EEXIST when the name is taken).
    bool create(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return false;
        }
        // Set after O_EXCL has created the file. Were it set before, a failed create would leave
        // discard() to unlink a file that belongs to someone else.
        path_ = path;
        buffer_.reserve(kBuffer);
        return true;
    }
    bool write(const char* data, std::size_t length) {
        if (fd_ < 0) {
            return false;
        }
        // Older bytes go out first, which keeps the file in order. With 200 KiB waiting, a further
        // 100 KiB would pass 256 KiB, so the 200 are written and the 100 then wait. A piece of 256
        // KiB or more skips the buffer, empty by then.
        if (buffer_.size() + length > kBuffer && !flush()) {
            return false;
        }
        if (length >= kBuffer) {
            return writeAll(data, length);
        }
        buffer_.insert(buffer_.end(), data, data + length);
        return true;
    }
    // Flushed and on the disk, closed: ready to be renamed. False with errno set.
    bool finish() {
        if (fd_ < 0 || !flush() || ::fdatasync(fd_) != 0) {
            return false;
        }
        // fd_ is cleared before the close() so that a later discard() cannot close the same number
        // again, by then perhaps another file's. path_ stays set, so until release() the file is
        // still removed on failure.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    // The file is now elsewhere: nothing is left to remove.
    void release() { path_.clear(); }
    void discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            path_.clear();
        }
    }
    const std::string& path() const { return path_; }

  private:
    static constexpr std::size_t kBuffer = 256 * 1024;

    bool flush() {
        // The buffer is emptied even when writing fails: part of it may already be in the file and
        // must not be written twice.
        const bool ok = writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool writeAll(const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::write(fd_, data, length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    std::string path_;
    std::vector<char> buffer_;
};

// Saves under exactly the path given. rename() replaces a file already there in one step, and the
// id in the temporary name keeps transfers with different ids to the same path apart.
class PathTarget : public KT_TransferTarget {
  public:
    PathTarget(std::string path, const std::string& id)
        : path_(std::move(path)), part_(path_ + "." + id + ".part") {}
    bool open(std::string* why) override {
        if (!file_.create(part_)) {
            *why = describeErrno("cannot create", part_);
            return false;
        }
        return true;
    }
    bool write(std::uint64_t, const char* data, std::size_t length) override {
        return file_.write(data, length);
    }
    bool commit(std::string* path, std::string* why) override {
        if (!file_.finish()) {
            *why = describeErrno("cannot write", part_);
            file_.discard();
            return false;
        }
        if (::rename(part_.c_str(), path_.c_str()) != 0) {
            *why = describeErrno("cannot rename " + part_ + " to", path_);
            file_.discard();
            return false;
        }
        file_.release();
        *path = path_;
        return true;
    }
    void discard() override { file_.discard(); }
    std::string path() const override { return path_; }

  private:
    // Must stay declared before part_: members are initialised in this order, and part_ is built
    // from path_ once the constructor's argument has been moved away.
    const std::string path_;
    const std::string part_;
    TemporaryFile file_;
};

// "name.ext", "name-1.ext", "name-2.ext" ...
std::string candidate(const std::string& name, int n) {
    if (n == 0) {
        return name;
    }
    // The last dot counts: "a.tar.gz" with n = 1 gives "a.tar-1.gz". A name without a dot, or with
    // its last one in first place, gets the number at its end.
    const std::size_t dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string ext = hasExtension ? name.substr(dot) : std::string();
    return stem + "-" + std::to_string(n) + ext;
}

// lstat does not follow links, so a dangling link counts as taken. The answer may be outdated at
// once; the exclusive create and rename are what decide.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves from to to unless to exists; false with errno (EEXIST when taken).
bool renameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Other errors, EEXIST among them, are final and reach the caller through errno.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link fails just as well when taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Saves under a free numbered variant of the cleaned name. open() settles on a number by creating
// its ".part" file, which also marks the name as in use for other targets; commit() starts from
// that number and moves on if the name was taken since.
class DirectoryTarget : public KT_TransferTarget {
  public:
    DirectoryTarget(std::string directory, const std::string& offered)
        : dir_(std::move(directory)), name_(KT_safeFileName(offered)) {
        if (dir_.empty()) {
            dir_ = ".";
        }
    }
    bool open(std::string* why) override {
        for (int n = 0; n < kCandidates; ++n) {
            const std::string path = dir_ + "/" + candidate(name_, n);
            if (exists(path)) {
                continue;
            }
            if (file_.create(path + ".part")) {
                chosen_ = n;
                return true;
            }
            // EEXIST means the ".part" name is in use, so the next number is tried. An error such
            // as a missing directory would not go away with another number.
            if (errno != EEXIST) {
                *why = describeErrno("cannot create", path + ".part");
                return false;
            }
        }
        *why = "no free name for " + name_ + " in " + dir_;
        return false;
    }
    bool write(std::uint64_t, const char* data, std::size_t length) override {
        return file_.write(data, length);
    }
    bool commit(std::string* path, std::string* why) override {
        const std::string part = file_.path();
        if (!file_.finish()) {
            *why = describeErrno("cannot write", part);
            file_.discard();
            return false;
        }
        // The name chosen at the start may have been taken meanwhile: the next free one.
        for (int n = chosen_; n < kCandidates; ++n) {
            const std::string target = dir_ + "/" + candidate(name_, n);
            // chosen_ is exempt because that ".part" file is this target's own. If "a.txt" was
            // chosen and now exists, "a-1.txt" is tried, unless "a-1.txt.part" is there.
            if (n != chosen_ && exists(target + ".part")) {
                continue;  // another transfer in progress holds that name
            }
            if (renameNew(part, target)) {
                file_.release();
                *path = target;
                return true;
            }
            if (errno != EEXIST) {
                *why = describeErrno("cannot rename " + part + " to", target);
                file_.discard();
                return false;
            }
        }
        *why = "no free name for " + name_ + " in " + dir_;
        file_.discard();
        return false;
    }
    void discard() override { file_.discard(); }
    std::string path() const override {
        return chosen_ < 0 ? std::string() : dir_ + "/" + candidate(name_, chosen_);
    }

  private:
    static constexpr int kCandidates = 1000;
    std::string dir_;
    const std::string name_;
    int chosen_ = -1;
    TemporaryFile file_;
};

// Hands the bytes to the application's sink, which it does not own or delete. The sink is told the
// outcome once: true from commit(), false from discard() or the destructor, whichever comes first.
class SinkTarget : public KT_TransferTarget {
  public:
    explicit SinkTarget(IFileTransferSink* sink) : sink_(sink) {}
    ~SinkTarget() override { discard(); }
    bool open(std::string*) override { return true; }
    bool write(std::uint64_t offset, const char* data, std::size_t length) override {
        bool ok = false;
        if (sink_ != nullptr) {
            KT_callApp("IFileTransferSink::write",
                       [&] { ok = sink_->write(offset, data, length); });
        }
        return ok;
    }
    bool commit(std::string* path, std::string*) override {
        close(true);
        path->clear();
        return true;
    }
    void discard() override { close(false); }
    std::string path() const override { return std::string(); }

  private:
    void close(bool verified) {
        // The member is cleared before the call, so the destructor's discard() after a commit()
        // finds null and does not close the sink a second time.
        IFileTransferSink* sink = sink_;
        sink_ = nullptr;
        if (sink != nullptr) {
            KT_callApp("IFileTransferSink::close", [&] { sink->close(verified); });
        }
    }

    IFileTransferSink* sink_;
};

}  // namespace

// The three factories return null when the object cannot be allocated. They create no file yet;
// that waits for open(), which can give a reason.
std::unique_ptr<KT_TransferTarget> KT_TransferTarget::toPath(const std::string& path,
                                                             const std::string& id) {
    return std::unique_ptr<KT_TransferTarget>(new (std::nothrow) PathTarget(path, id));
}

std::unique_ptr<KT_TransferTarget> KT_TransferTarget::intoDirectory(
    const std::string& directory, const std::string& offeredName) {
    return std::unique_ptr<KT_TransferTarget>(new (std::nothrow)
                                                  DirectoryTarget(directory, offeredName));
}

std::unique_ptr<KT_TransferTarget> KT_TransferTarget::toSink(IFileTransferSink* sink) {
    return std::unique_ptr<KT_TransferTarget>(new (std::nothrow) SinkTarget(sink));
}
