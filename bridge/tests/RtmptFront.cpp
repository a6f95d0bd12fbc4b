#include "RtmptFront.h"

#include "RelayTesting.h"

namespace NsBridgeTest {

namespace {

class RelayedFront final : public RtmptFront {
public:
    explicit RelayedFront(int rtmpPort) : m_server(rtmpPort) {}
    bool ready() override { return m_server.ready(); }
    std::string url(const std::string& path) const override { return m_server.url(path); }

private:
    NsTest::RelayedRtmptServer m_server;
};

} // namespace

std::unique_ptr<RtmptFront> StartRtmptFront(int rtmpPort)
{
    return std::make_unique<RelayedFront>(rtmpPort);
}

} // namespace NsBridgeTest
