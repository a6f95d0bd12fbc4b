// The older sink operations, which a sink of the current style does not implement, and the
// optional ones.

#include "rtmp/NetConnection.h"

namespace {
[[noreturn]] void refuseOlderSinkCall()
{
    SDK_ASSERT_FAILED();
    throw Exception(NsCommon::kErrorOlderSinkCall);
}
} // namespace

void INetConnectionSink::onStatus(const char*, const char*, const char*, const char*, const char*)
{
    refuseOlderSinkCall();
}

void INetConnectionSink::onCommand(const char*, const char*, unsigned, IRetValue*)
{
    refuseOlderSinkCall();
}

void INetConnectionSink::onReserved(std::shared_ptr<IInterface>)
{
    refuseOlderSinkCall();
}

void INetConnectionSink::onConnectCommandSent() {}
