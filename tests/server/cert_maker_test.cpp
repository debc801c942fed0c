// The made certificates verify the way a TLS client checks them: a leaf against its
// authority and its name, and not against another authority, after expiry or for another
// name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "CertMaker.h"

using ktserver::CertMaker;
using ktserver::CertSpec;
using ktserver::Pem;

namespace {

// The memory BIO reads pem in place, so pem must outlive it. The certificate is the caller's to
// free, and null when pem holds none.
X509* parse(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// The verifier's error code, X509_V_OK when `leaf` chains to `authority` and names `host`.
int verify(const Pem& leaf, const Pem& authority, const std::string& host) {
    X509* leafCert = parse(leaf.cert);
    X509* caCert = parse(authority.cert);
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so caCert still has to be freed below.
    X509_STORE_add_cert(store, caCert);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediate certificates are passed, so the leaf must be issued directly by the
    // authority in the store.
    X509_STORE_CTX_init(ctx, store, leafCert, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Digits and dots alone mean an address, checked against the IP entries; "localhost" goes to
    // the name check. An empty host is tested for first, since find_first_not_of() finds nothing
    // in it and it would pass for an address.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    const int ok = X509_verify_cert(ctx);
    // The error is read before the context that holds it is freed, and the context goes before the
    // store and leaf it points to.
    const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(caCert);
    X509_free(leafCert);
    return error;
}

CertSpec authoritySpec(const std::string& name) {
    CertSpec spec;
    spec.commonName = name;
    spec.authority = true;
    return spec;
}

CertSpec serverSpec() {
    CertSpec spec;
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1"};
    return spec;
}

}  // namespace

TEST(CertMaker, ALeafVerifiesOnlyAgainstItsAuthorityNameAndTime) {
    const Pem ca = CertMaker::selfSigned(authoritySpec("KtSdk test authority"));
    const Pem other = CertMaker::selfSigned(authoritySpec("Another authority"));
    const Pem leaf = CertMaker::signedBy(serverSpec(), ca);
    CertSpec expiredSpec = serverSpec();
    // Valid from two hours ago for one hour, so it ended an hour ago.
    expiredSpec.notBeforeSeconds = -7200;
    expiredSpec.validSeconds = 3600;
    const Pem expired = CertMaker::signedBy(expiredSpec, ca);

    EXPECT_EQ(verify(leaf, ca, "localhost"), X509_V_OK);
    EXPECT_EQ(verify(leaf, ca, "127.0.0.1"), X509_V_OK);
    EXPECT_EQ(verify(leaf, ca, "example.org"), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(verify(leaf, ca, "10.0.0.1"), X509_V_ERR_IP_ADDRESS_MISMATCH);
    // The other authority is a sound one, but it is not the issuer the leaf names, so the search
    // for the issuer in the store fails.
    EXPECT_EQ(verify(leaf, other, "localhost"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(verify(expired, ca, "localhost"), X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_NE(leaf.key.find("PRIVATE KEY"), std::string::npos);
}
