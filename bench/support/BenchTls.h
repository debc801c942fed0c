// TLS for the benchmarks that compare it with plain TCP in one run: an authority and a
// server certificate made for the run, and a factory set to trust exactly that authority.
#ifndef KTSDK_BENCH_BENCHTLS_H
#define KTSDK_BENCH_BENCHTLS_H

#include <string>

class IConferenceFactory;

namespace ktbench {

// Written to /tmp on construction, removed on destruction. The server certificate names
// 127.0.0.1 and localhost, so the numeric addresses the benchmarks dial verify as they are.
class RunCertificates {
  public:
    RunCertificates();
    ~RunCertificates();
    RunCertificates(const RunCertificates&) = delete;
    RunCertificates& operator=(const RunCertificates&) = delete;

    bool ok() const { return ok_; }
    std::string caFile;
    std::string certFile;
    std::string keyFile;

  private:
    bool ok_ = false;
};

// Turns TLS on for the factory's next connections, trusting only certs' authority.
bool useTls(IConferenceFactory* factory, const RunCertificates& certs);

}  // namespace ktbench

#endif
