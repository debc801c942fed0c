// TLS for the benchmarks that compare it with plain TCP in one run: the run's certificates
// (an authority and a server certificate for 127.0.0.1 and localhost), and a factory set to
// trust exactly that authority.
#ifndef KTSDK_BENCH_BENCHTLS_H
#define KTSDK_BENCH_BENCHTLS_H

#include "support/TlsFiles.h"

class IConferenceFactory;

namespace ktbench {

using RunCertificates = kttest::TlsFiles;

// Turns TLS on for the factory's next connections, trusting only certs' authority.
bool useTls(IConferenceFactory* factory, const RunCertificates& certs);

}  // namespace ktbench

#endif
