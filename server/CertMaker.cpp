/*
 * Builds X.509 certificates and their P-256 keys in memory and returns both as PEM text.
 * selfSigned and signedBy both end in make, which differs only in whose name and key it uses for
 * the issuer. Failures while making a certificate are thrown as std::runtime_error, whereas
 * writeFile reports them by its result. No state is kept between calls.
 */
#include "CertMaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ktserver {

namespace {

// The free function is part of the type, so the pointers carry no extra data. It must return void,
// which is why BIO_free_all is used and not BIO_free.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Throwing lets the smart pointers clean up; a raw OpenSSL pointer has to be freed before calling
// this.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("certificate: ") + what);
}

// The data belongs to the BIO and has no terminating zero, so it is copied by size while the BIO
// is alive.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are worked
// out from those certificates. X509_add_ext stores a copy, so ext is freed on both paths; freeing
// null does nothing.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        fail("extension");
    }
    X509_EXTENSION_free(ext);
}

// Null issuer arguments make the certificate its own issuer, signed with the new key.
Pem make(const CertSpec& spec, X509* issuerCert, EVP_PKEY* issuerKey) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("key generation");
    }
    CertPtr cert(X509_new());
    // Version numbers count from zero: 2 means v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        fail("allocation");
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        fail("serial");
    }
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        BN_free(bn);
        fail("serial");
    }
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSeconds);
    // Both ends are relative to now: the defaults start an hour ago and end 29 days and 23 hours
    // ahead. A start of -3600 with a length of 60 gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notBeforeSeconds + spec.validSeconds);
    // Has to precede the extensions, as the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
    // The subject is filled in by now, so a self-signed certificate copies its finished name as
    // issuer.
    X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    addExtension(cert.get(), issuer, NID_basic_constraints,
                 spec.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), issuer, NID_key_usage,
                 spec.authority ? "critical,keyCertSign,cRLSign"
                                : "critical,digitalSignature,keyEncipherment");
    if (!spec.authority) {
        addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (issuerCert != nullptr) {
        // Copied from the issuer's subject key identifier, which every certificate made here
        // carries; an issuer without one ends in the "extension" error.
        addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }
    // Names a and b become "DNS:a,DNS:b", and an IP entry after them starts with a comma because
    // alt is no longer empty. With no entries the extension is left out.
    std::string alt;
    for (const std::string& dns : spec.dnsNames) {
        alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string& ip : spec.ipAddresses) {
        alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!alt.empty()) {
        addExtension(cert.get(), issuer, NID_subject_alt_name, alt);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) == 0) {
        fail("signing");
    }

    Pem pem;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        fail("encoding");
    }
    pem.cert = bioText(certBio.get());
    pem.key = bioText(keyBio.get());
    return pem;
}

}  // namespace

Pem CertMaker::selfSigned(const CertSpec& spec) {
    return make(spec, nullptr, nullptr);
}

Pem CertMaker::signedBy(const CertSpec& spec, const Pem& issuer) {
    // These BIOs read the issuer's strings in place, without a copy.
    BioPtr certBio(BIO_new_mem_buf(issuer.cert.data(), static_cast<int>(issuer.cert.size())));
    BioPtr keyBio(BIO_new_mem_buf(issuer.key.data(), static_cast<int>(issuer.key.size())));
    if (!certBio || !keyBio) {
        fail("allocation");
    }
    CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) {
        fail("issuer");
    }
    return make(spec, cert.get(), key.get());
}

bool CertMaker::writeFile(const std::string& path, const std::string& text, bool secret) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    // write may take only part of the text: if 600 of 1000 bytes go out, the next round sends the
    // remaining 400.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can still report a failed write, so its result counts towards success.
    return ::close(fd) == 0;
}

}  // namespace ktserver
