#pragma once
// The views that every RTMPT session answers: its event source, observer, bytes pump, bytes
// sink and the session itself.

#include "rtmp/HttpSession.h"

namespace NsKelTunneling {

template <class Self>
void answerSessionInterface(std::shared_ptr<IInterface>& result, EInterfaceId id, Self* self)
{
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IBytesPump, IID_IBytesPump>,
                          NsCommon::Offer<IBytesSink, IID_IBytesSink>,
                          NsCommon::Offer<IHttpSession, IID_IHttpSession>>(result, id, self);
}

// Makes `session` the bytes sink and pump of `connection` and links their events: the session
// hears every event of the connection, the connection hears the session's DataReady.
template <class Session>
void linkSessionToConnection(const std::shared_ptr<Session>& session, const std::shared_ptr<INetworkIO>& connection)
{
    connection->SetBytesSink(std::static_pointer_cast<IBytesSink>(session));
    connection->SetBytesPump(std::static_pointer_cast<IBytesPump>(session));
    subscribeEvent(connection, session, "", AllEvents);
    subscribeEvent(session, connection, "", DataReady);
}

} // namespace NsKelTunneling
