/*
 * Passes the interpreter's answers on to a plain result handler: a _result block goes to it
 * unread, an _error block is read for the code, level and description of its information object,
 * and any other response is freed and logged.
 */
#include "OnResultHandlerImpl.h"

#include "CallReply.h"
#include "NetStatusReader.h"

#include "rtmp/Logger.h"

#include <cstdlib>

namespace {

using NsKelCalvane::NsAmf::kAmfFailure;
using NsKelCalvane::NsAmf::TAmfObjectPtr;

// The command object (or Null) and the information object of an "_error" answer.
bool readErrorObjects(const std::shared_ptr<IByteBuffer>& buffer, TAmfObjectPtr& information)
{
    TAmfObjectPtr commandObject;
    const unsigned first = NsKelCalvane::readStatusObject(buffer, commandObject);
    // The information object follows the command object, so the second read starts after the bytes
    // the first read used.
    return first != kAmfFailure &&
           NsKelCalvane::readStatusObject(buffer->view(first, kWholeBuffer), information) != kAmfFailure;
}

} // namespace

void OnResultHandlerImpl::onResult(ECommandResponse response, const char* data, unsigned length)
{
    switch (response) {
    case kCommandResponseResult: m_handler->onResult(data, length); return;
    case kCommandResponseError: {
        TAmfObjectPtr information;
        // When either object cannot be read, the handler hears nothing about this answer.
        if (!readErrorObjects(NsKelCalvane::adoptBlock(data, length), information)) {
            SDK_LOG(NsCommon::LogError, "[OnResultHandlerImpl]: Encountered amf deserialization error in onResult "
                                        "while parsing error response buffer");
            return;
        }
        NetStatusInfo info;
        // A missing information object still calls onError, with info exactly as constructed.
        if (information) {
            NsKelCalvane::readStatusMembers(*information, false, info);
        }
        m_handler->onError(info.code.c_str(), info.level.c_str(), info.description.c_str());
        return;
    }
    default:
        std::free(const_cast<char*>(data));
        SDK_LOG(NsCommon::LogError, "[OnResultHandler]: Invalid Command Response");
        return;
    }
}
