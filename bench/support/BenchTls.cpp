#include "BenchTls.h"

#include <unistd.h>

#include <cstdio>

#include "CertMaker.h"
#include "KtSdk.h"

namespace ktbench {

RunCertificates::RunCertificates() {
    const std::string base = "/tmp/ktbench_tls_" + std::to_string(::getpid());
    caFile = base + "_ca.pem";
    certFile = base + "_cert.pem";
    keyFile = base + "_key.pem";
    ktserver::CertSpec authority;
    authority.commonName = "KtSdk benchmark authority";
    authority.authority = true;
    const ktserver::Pem issuer = ktserver::CertMaker::selfSigned(authority);
    ktserver::CertSpec server;
    server.dnsNames = {"localhost"};
    server.ipAddresses = {"127.0.0.1"};
    const ktserver::Pem leaf = ktserver::CertMaker::signedBy(server, issuer);
    ok_ = !issuer.cert.empty() && !leaf.cert.empty() &&
          ktserver::CertMaker::writeFile(caFile, issuer.cert, false) &&
          ktserver::CertMaker::writeFile(certFile, leaf.cert, false) &&
          ktserver::CertMaker::writeFile(keyFile, leaf.key, true);
}

RunCertificates::~RunCertificates() {
    for (const std::string* path : {&caFile, &certFile, &keyFile}) {
        std::remove(path->c_str());
    }
}

bool useTls(IConferenceFactory* factory, const RunCertificates& certs) {
    KtSdk_TlsSettings settings = {};
    settings.caFile = certs.caFile.c_str();
    return KtSdk_SetTls(factory, &settings) == KTSDK_OK;
}

}  // namespace ktbench
