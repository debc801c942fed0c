// Certificates made in memory with OpenSSL, for a demo run that trusts exactly the server it
// starts and for tests that need a chain from another authority, an expired certificate or
// one for another name. Keys are EC P-256: quick to make, accepted by every TLS 1.2 peer.
// Stateless; safe from any thread.
#ifndef KTSERVER_CERTMAKER_H
#define KTSERVER_CERTMAKER_H

#include <string>
#include <vector>

namespace ktserver {

// A certificate and its private key, both PEM.
struct Pem {
    std::string cert;
    std::string key;
};

struct CertSpec {
    std::string commonName = "localhost";
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries, numeric
    long notBeforeSeconds = -3600;         // validity start, relative to now
    long validSeconds = 30L * 24 * 3600;   // validity length from that start
    bool authority = false;                // basicConstraints CA:TRUE, may sign others
};

class CertMaker {
  public:
    // Self-signed: an authority when `spec.authority`, otherwise a lone leaf.
    static Pem selfSigned(const CertSpec& spec);
    // Signed by `issuer` (an authority made by selfSigned).
    static Pem signedBy(const CertSpec& spec, const Pem& issuer);
    // Writes `text` to `path`; a key file is readable by its owner only. False on failure.
    static bool writeFile(const std::string& path, const std::string& text, bool secret);
};

}  // namespace ktserver

#endif
