// MD5 digests of the authentication answers, as upper-case hex text.
#ifndef KTSDK_KT_DIGEST_H
#define KTSDK_KT_DIGEST_H

#include <string>

class IHash {
  public:
    virtual ~IHash() {}
    // Sets digest to the raw digest bytes of input; false (digest untouched) when input is
    // empty or the digest cannot be computed.
    virtual bool compute(const std::string& input, std::string& digest) = 0;
};

class MD5 : public IHash {
  public:
    bool compute(const std::string& input, std::string& digest) override;
};

// Two hex digits per byte, then one NUL character (out has 2n + 1 characters).
bool toHex(const std::string& bytes, std::string& out, bool upper);

// MD5 of userId ":" password ":" challenge, as 32 upper-case hex digits and a NUL; empty
// on failure.
std::string challengeDigest(const std::string& userId, const std::string& password,
                            const std::string& challenge);
// MD5 of userId alone, rendered the same way; empty when userId is empty.
std::string temporaryDigest(const std::string& userId);

#endif
