/*
 * Builds the certificates in the constructor and leaves the outcome in ok(), which has to be asked
 * before the paths are used; the destructor deletes the files the folder then holds.
 */
#include "support/TlsFiles.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kttest {

TlsFiles::TlsFiles() {
    char dir[] = "/tmp/kt-tls-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        // dir_ stays empty and ok_ false, which also tells the destructor that there is nothing to
        // remove.
        return;
    }
    dir_ = dir;
    caFile = path("ca.pem");
    certFile = path("server.pem");
    keyFile = path("server.key");
    ktserver::CertSpec spec;
    spec.commonName = "KtSdk test authority";
    spec.authority = true;
    authority = ktserver::CertMaker::selfSigned(spec);
    ktserver::CertSpec server;
    server.dnsNames = {"localhost"};
    server.ipAddresses = {"127.0.0.1"};
    const ktserver::Pem leaf = ktserver::CertMaker::signedBy(server, authority);
    ok_ = !authority.cert.empty() && !leaf.cert.empty() &&
          ktserver::CertMaker::writeFile(caFile, authority.cert, false) &&
          ktserver::CertMaker::writeFile(certFile, leaf.cert, false) &&
          ktserver::CertMaker::writeFile(keyFile, leaf.key, true);
}

TlsFiles::~TlsFiles() {
    if (dir_.empty()) {
        return;
    }
    if (DIR* d = ::opendir(dir_.c_str())) {
        // rmdir takes only an empty folder, so files a test added through path() are deleted here
        // too.
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                std::remove(path(name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(dir_.c_str());
}

}  // namespace kttest
