// Certificates for runs that serve TLS: an authority and a server certificate it signed for
// localhost and 127.0.0.1 (so numeric loopback addresses verify as they are), made with
// OpenSSL's API and written to a fresh directory under /tmp, removed with it.
#ifndef KTSDK_TESTS_TLSFILES_H
#define KTSDK_TESTS_TLSFILES_H

#include <string>

#include "CertMaker.h"

namespace kttest {

class TlsFiles {
  public:
    TlsFiles();
    ~TlsFiles();
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    bool ok() const { return ok_; }
    // Another file in the same directory, removed with it: for a test's own certificates.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    ktserver::Pem authority;  // to sign more certificates with
    std::string caFile;       // the authority's certificate
    std::string certFile;     // the server's
    std::string keyFile;

  private:
    std::string dir_;
    bool ok_ = false;
};

}  // namespace kttest

#endif
