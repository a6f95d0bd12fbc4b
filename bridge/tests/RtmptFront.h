#pragma once
// The SDK's own RTMPT listener on a free loopback port, relaying each tunnelled session to an
// RTMP server on loopback. Kept apart from the worker harness: the network module's test
// helpers and the platform name some types alike.

#include <memory>
#include <string>

namespace NsBridgeTest {

class RtmptFront {
public:
    virtual ~RtmptFront() = default;
    virtual bool ready() = 0;
    virtual std::string url(const std::string& path) const = 0;
};

std::unique_ptr<RtmptFront> StartRtmptFront(int rtmpPort);

} // namespace NsBridgeTest
