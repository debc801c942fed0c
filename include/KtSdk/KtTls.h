/// \file
/// TLS on a factory's connections: what the library trusts and how it names the server.
///
/// TLS is set per factory rather than for the process: a factory is one account, and one
/// process may hold accounts on servers of different authorities (a test, a bridge between
/// deployments). Without a call, a factory's connections are plain TCP, as before.
#ifndef KTSDK_KTTLS_H
#define KTSDK_KTTLS_H

#include "KtSdk/Export.h"

class IConferenceFactory;

/**
 * @brief How a factory's connections speak TLS. Every field may be null (or empty).
 *
 * With TLS on, every connection (control, text and file) runs TLS 1.2 or later with
 * OpenSSL's default ciphers, from its first byte. The server's certificate chain must lead
 * to a trusted authority and the certificate must name the server, or the open fails with
 * code 11 (KTSDK_ERR_CONNECTION) and an LM_ERROR line saying why.
 */
struct KtSdk_TlsSettings {
    /// PEM file of trusted authorities. With neither caFile nor caDir, the system's trust
    /// store is used.
    const char* caFile;
    /// Directory of trusted authorities in OpenSSL's hashed layout (c_rehash).
    const char* caDir;
    /// PEM certificate (chain) the library presents when the server asks for one; needs
    /// keyFile.
    const char* certFile;
    /// PEM private key of certFile.
    const char* keyFile;
    /// The name the server's certificate must carry when the server address is numeric (a
    /// dotted IPv4 or an IPv6 address, also one a redirection leads to); it is sent as the
    /// server name indication too. Without it a numeric address must be an IP address of
    /// the certificate. A host name the application dialled is always verified as itself.
    const char* serverName;
};

extern "C" {
/**
 * @brief Turns TLS on (settings) or off (null) for the connections factory opens next.
 *
 * Connections already open keep what they have; the next open of each one (a new
 * conference, a new stream, a control connection opened again by the next request after
 * it was closed for idleness) uses the new settings. Any thread; returns at
 * once, after loading the files.
 *
 * @param factory a factory of this library (from createConferenceFactory).
 * @param settings what to trust and present, copied; null for plain TCP.
 * @return KTSDK_OK, or KTSDK_ERR_BAD_PARAM when factory is not the library's or a file does
 *         not load (an LM_ERROR line says which and why); the factory's settings are then
 *         unchanged.
 */
KTSDK_EXPORT int KtSdk_SetTls(IConferenceFactory* factory, const KtSdk_TlsSettings* settings);
}

#endif
