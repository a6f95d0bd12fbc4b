#pragma once
// A loopback port whose accept queue is full: a further TCP connect to it hangs in the SYN
// retries, as one to a host that drops packets does.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace NsBridgeTest {

class StalledPort {
public:
    // A backlog of 0 queues one connection: the filler's.
    StalledPort() : m_listener(m_context, {boost::asio::ip::address_v4::loopback(), 0}), m_filler(m_context)
    {
        m_listener.listen(0);
        m_filler.connect(m_listener.local_endpoint());
    }
    int port() const { return m_listener.local_endpoint().port(); }

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::acceptor m_listener;
    boost::asio::ip::tcp::socket m_filler;
};

} // namespace NsBridgeTest
