// Where the bytes of a transfer come from and go to, and their SHA-256. Used on the
// transfers' thread only; nothing here knows the network.
#ifndef KTSDK_KT_TRANSFERSTORE_H
#define KTSDK_KT_TRANSFERSTORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "KtSdk/KtTransfer.h"

// SHA-256 through OpenSSL's EVP.
class KT_Sha256 {
  public:
    KT_Sha256();
    ~KT_Sha256();
    KT_Sha256(const KT_Sha256&) = delete;
    KT_Sha256& operator=(const KT_Sha256&) = delete;
    // False when OpenSSL could not make a context (out of memory): the digest is then wrong.
    bool ok() const { return ctx_ != nullptr; }
    void update(const void* data, std::size_t length);
    // 64 lower-case hex digits; the object starts again afterwards.
    std::string finishHex();

  private:
    struct Context;
    Context* ctx_;
};

// The bytes a sender offers.
class KT_TransferSource {
  public:
    virtual ~KT_TransferSource() = default;
    virtual std::uint64_t size() const = 0;
    // length bytes at offset into out; false when they cannot be read (an I/O error, or a
    // file that became shorter).
    virtual bool read(std::uint64_t offset, char* out, std::size_t length) = 0;
    // All the bytes in memory, when they are (a buffer), so they are hashed where they are.
    virtual const char* bytes() const { return nullptr; }

    // The regular file at path, opened now; null with errno set when it cannot be.
    static std::unique_ptr<KT_TransferSource> file(const std::string& path);
    static std::unique_ptr<KT_TransferSource> buffer(Sptr<const std::string> bytes);
};

// Where a receiver's bytes go: written in order under a temporary name (or to the
// application's sink), made the file only once verified.
class KT_TransferTarget {
  public:
    virtual ~KT_TransferTarget() = default;
    // Prepares the temporary file; false with why.
    virtual bool open(std::string* why) = 0;
    virtual bool write(std::uint64_t offset, const char* data, std::size_t length) = 0;
    // Every byte is in and verified: the bytes become the file. path: where it now is
    // ("" for a sink). False with why when it cannot be made so; the target is then
    // discarded.
    virtual bool commit(std::string* path, std::string* why) = 0;
    // Failed or cancelled: what was written goes. Safe to call more than once.
    virtual void discard() = 0;
    // Where the file will be once committed ("" for a sink, or before open for a directory).
    virtual std::string path() const = 0;

    // path itself, through "<path>.<id>.part".
    static std::unique_ptr<KT_TransferTarget> toPath(const std::string& path,
                                                     const std::string& id);
    // A safe, unused name in directory made from the offered one, through "<name>.part".
    static std::unique_ptr<KT_TransferTarget> intoDirectory(const std::string& directory,
                                                            const std::string& offeredName);
    static std::unique_ptr<KT_TransferTarget> toSink(IFileTransferSink* sink);
};

// A name under which an offered file may be saved in a directory: its last path
// component, without "..", separators, control characters or a leading dot, at most 200
// bytes (not cutting a UTF-8 sequence); never empty.
std::string KT_safeFileName(const std::string& offered);

#endif
