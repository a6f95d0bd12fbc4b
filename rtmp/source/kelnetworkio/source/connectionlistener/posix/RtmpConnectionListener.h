#pragma once
// The RTMP listener: every accepted socket becomes a ConnectionIO, announced by NewConnection
// before its threads start.

#include "AcceptingListener.h"

class RtmpConnectionListener final : public AcceptingListener {
public:
    explicit RtmpConnectionListener(int listenerType);
    ~RtmpConnectionListener() override;

    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

private:
    // Wraps an accepted socket, announces it and starts its threads; a failure drops only it.
    void announce(int socket) override;
};
