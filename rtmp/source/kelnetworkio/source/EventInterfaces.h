#pragma once
// The interfaces every transport object answers: its event source, its observer view and its
// own interface `Primary` under `primaryId`.

#include "rtmp/EventSource.h"

template <class Primary, class Self>
void answerTransportInterface(std::shared_ptr<IInterface>& result, EInterfaceId id, EInterfaceId primaryId,
                              Self* self)
{
    result.reset();
    if (id == IID_IEventSource) {
        NsCommon::answerInterface<IEventSource>(result, self);
    } else if (id == IID_IEventObserver) {
        NsCommon::answerInterface<IEventObserver>(result, self);
    } else if (id == primaryId) {
        NsCommon::answerInterface<Primary>(result, self);
    }
}
