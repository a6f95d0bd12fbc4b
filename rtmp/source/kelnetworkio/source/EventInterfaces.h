#pragma once
// The interfaces every transport object answers: its event source, its observer view and its
// own interface `Primary` under `PrimaryId`.

#include "rtmp/EventSource.h"

template <class Primary, EInterfaceId PrimaryId, class Self>
void answerTransportInterface(std::shared_ptr<IInterface>& result, EInterfaceId id, Self* self)
{
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>, NsCommon::Offer<Primary, PrimaryId>>(
        result, id, self);
}
