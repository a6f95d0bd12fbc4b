#pragma once
// The TLS client transport. The server is authenticated as the connection's TlsOptions say;
// each address gets a fresh TLS session, and the handshake has a time limit. Outgoing chunks
// are coalesced into one block of the output size per TLS write.

#include "CoalescingBatch.h"
#include "StreamConnection.h"
#include "TlsSession.h"

#include "rtmp/OpenSsl.h"
#include "rtmp/TlsOptions.h"

class SecuredConnectionIO final : public StreamConnection {
public:
    explicit SecuredConnectionIO(TlsOptions options = NsCommon::getDefaultTlsOptions());
    ~SecuredConnectionIO() override;

protected:
    bool prepareConnect() override;
    bool openSession(int socket, const std::string& host, int& error) override;
    Io receiveSome(char* buffer, size_t size, size_t& received) override;
    // A TLS read ends at a record; more records may wait in the socket.
    bool drainedBy(size_t) const override { return false; }
    IOutputBatch& outputBatch() override { return m_batch; }
    Io sendKept(const char* data, size_t length, size_t& sent) override;
    Io sendSegments(const iovec* segments, size_t count, size_t& sent) override;
    // A Disconnect still lets the writer send what the pump holds.
    bool skipsPassWhenStopping() const override { return false; }
    void finishSession() override;

private:
    const TlsOptions m_options;
    std::shared_ptr<SslContext> m_context;
    std::shared_ptr<TlsSession> m_session;
    CoalescingBatch m_batch;
};
