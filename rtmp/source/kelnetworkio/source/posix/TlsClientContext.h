#pragma once
// The TLS client context of one connection attempt, configured from TlsOptions: TLS 1.2 or
// newer, no renegotiation, and the server's certificate checked against the trust store (the
// system's or a CA file) unless the options switch the check off.

#include "rtmp/OpenSsl.h"
#include "rtmp/TlsOptions.h"

#include <memory>

// Empty (after a log line) when the context cannot be made or its trust store not loaded.
std::shared_ptr<SslContext> makeTlsClientContext(const TlsOptions& options);
