/*
 * Points a conference factory's TLS settings at the run's authority file and reports success.
 */
#include "BenchTls.h"

#include "KtSdk.h"

namespace ktbench {

bool useTls(IConferenceFactory* factory, const RunCertificates& certs) {
    KtSdk_TlsSettings settings = {};
    settings.caFile = certs.caFile.c_str();
    return KtSdk_SetTls(factory, &settings) == KTSDK_OK;
}

}  // namespace ktbench
