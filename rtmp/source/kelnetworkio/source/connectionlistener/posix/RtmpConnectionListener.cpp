/*
 * Serves plain RTMP connections. Each socket the base listener accepts is wrapped in a
 * ConnectionIO and announced by NewConnection under PropNetworkIO. Only then is it started, so
 * whoever takes the event is attached before any I/O runs.
 */
#include "RtmpConnectionListener.h"

#include "../../CatchAll.h"
#include "../../posix/ConnectionIO.h"
#include "../../posix/UniqueFd.h"

#include "rtmp/NetworkIO.h"

namespace {

const AcceptingListener::Texts kRtmpListenerTexts = {
    "[RtmpConnectionListener]: ",
    "[RtmpConnectionListener]: Not able to bind socket with port %d.Error Code %d (%s)",
    "[RtmpConnectionListener]: Failed to listen on this port %d. Error Code %d (%s)",
};

} // namespace

RtmpConnectionListener::RtmpConnectionListener(int listenerType)
    : AcceptingListener(listenerType, ProtocolRtmp, kRtmpListenerTexts)
{
}

RtmpConnectionListener::~RtmpConnectionListener()
{
    stopAccepting();
}

void RtmpConnectionListener::OnEvent(EEventId, std::string, std::shared_ptr<IPropertySheet>) {}

void RtmpConnectionListener::announce(int socket)
{
    // The descriptor is owned here until AdoptSocket takes it, so a throw before that point still
    // closes it.
    UniqueFd accepted(socket);
    std::shared_ptr<ConnectionIO> connection;
    const auto caught = runCatching([&] {
        connection = std::make_shared<ConnectionIO>();
        connection->AdoptSocket(accepted.release());
        auto properties = createPropertySheet();
        setPropertyValue<std::shared_ptr<INetworkIO>>(properties, PropNetworkIO, connection);
        fireEvent(NewConnection, properties);
        connection->StartIO();
    });
    // Nothing was thrown: the connection was announced and started.
    if (!caught) {
        return;
    }
    logAnnounceFailure(caught->sdk, caught->code, caught->text);
    // The failure came after the ConnectionIO existed, so it is disconnected rather than left with
    // an open socket.
    if (connection) {
        connection->Disconnect(false);
    }
}
