#pragma once
// How TLS client connections authenticate the server.

#include <string>

struct TlsOptions {
    // Verify the server's certificate chain and that it was issued for the host connected to.
    // Switching this off leaves the connection open to impersonation; every connection made so
    // logs a warning.
    bool m_bVerifyServer = true;
    // PEM file of the certificate authorities to trust; empty: the system's trust store.
    std::string m_caFile;
    // The longest a TLS handshake may take before the address counts as failed.
    unsigned m_uHandshakeTimeoutMs = 30000;
};

namespace NsCommon {

// The options that TLS connections made without explicit options use. Thread-safe.
void setDefaultTlsOptions(const TlsOptions& options);
TlsOptions getDefaultTlsOptions();

} // namespace NsCommon
