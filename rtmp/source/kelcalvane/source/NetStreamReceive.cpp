// What arrives for a stream: the answer to its createStream call, its media and data messages,
// and the commands sent on it.

#include "NetStreamImpl.h"

#include "CallReply.h"
#include "NetStatusReader.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/MessageHelpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using NsKelCalvane::NsAmf::kAmfFailure;
using NsKelCalvane::NsAmf::TAmfObjectPtr;

// onCreateStreamAnswer refuses any id above this value, so 16777215 is accepted and 16777216 is
// not.
constexpr double kLargestStreamId = 0xFFFFFF; // the chunk header holds 24 bits

// A copy of `buffer`'s bytes as a malloc block for a sink; null for an empty buffer.
char* copyBlock(const std::shared_ptr<IByteBuffer>& buffer, unsigned& length)
{
    // A null buffer and an empty one both give length 0 and a null block, so a data message
    // without arguments reaches the sink as (nullptr, 0).
    length = buffer ? buffer->getSize() : 0;
    if (length == 0) {
        return nullptr;
    }
    // The bytes are copied into a fresh MemoryManager block, which forwardData hands to the sink,
    // while the buffer stays with its owner.
    auto* block = static_cast<char*>(MemoryManager::New(length));
    buffer->read(block, length);
    return block;
}

} // namespace

// ---- The createStream answer -------------------------------------------------------------------

void NetStream::onResult(ECommandResponse response, const char* data, unsigned length)
{
    // The block is wrapped before the switch so the matching handler receives it as a buffer;
    // response kinds other than result and error are ignored.
    auto reply = NsKelCalvane::adoptBlock(data, length);
    switch (response) {
    case kCommandResponseResult: onCreateStreamAnswer(reply); break;
    case kCommandResponseError: onCreateStreamError(reply); break;
    default: break;
    }
}

// The answer is read in order: first the command object, then the stream id as an AMF number
// placed right after it. The id must pass the range check and be accepted by the sub channel
// before the sink hears StreamCreated. Every other outcome reports StreamCreateFailed, except an
// answer that arrives when m_subChannel is already gone, which is only logged.
void NetStream::onCreateStreamAnswer(const std::shared_ptr<IByteBuffer>& reply)
{
    TAmfObjectPtr commandObject;
    const unsigned used = NsKelCalvane::readStatusObject(reply, commandObject);
    if (used == kAmfFailure) {
        SDK_LOG(NsCommon::LogError,
                "[NetStream]: Encountered amf deserialization error in onResult while parsing result buffer");
        reportCreateFailure("The createStream answer cannot be read");
        return;
    }
    // Both values start as a failure, so an empty remainder and a thrown exception both lead to
    // the "no stream id" report.
    double id = 0;
    unsigned idBytes = kAmfFailure;
    try {
        // `used` is the number of bytes the command object took. When that object is an AMF0 null
        // (one marker byte), used is 1 and the id is read from offset 1.
        auto rest = reply->view(used, kWholeBuffer);
        idBytes = rest->getSize() > 0 ? NsKelCalvane::NsAmf::amfDeserialize(rest, id, true) : kAmfFailure;
    } catch (const Exception&) {
        idBytes = kAmfFailure;
    }
    if (idBytes == kAmfFailure) {
        SDK_LOG(NsCommon::LogError,
                "[NetStream]: Encountered amf deserialization error in onResult while parsing result Id");
        reportCreateFailure("The createStream answer carries no stream id");
        return;
    }
    // The id must be finite, whole and in 1..16777215. For example 1.5, NaN, 0 and 16777216 are
    // refused, while 1 and 16777215 pass. Only after this check is the cast to int below defined.
    if (!std::isfinite(id) || id != std::trunc(id) || id < 1 || id > kLargestStreamId) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: Refusing the stream id %f of the createStream answer", id);
        reportCreateFailure("The createStream answer carries an invalid stream id");
        return;
    }
    const int streamId = static_cast<int>(id);
    bool accepted = false;
    {
        // m_subChannel is checked and used under one lock of m_mutex, and m_streamId is set only
        // when setStreamId accepts the id.
        ScopedMutexLock lock(m_mutex);
        if (!m_subChannel) {
            SDK_LOG(NsCommon::LogError, "[NetStream]: Ignoring a createStream answer that came after deleteStream");
            return;
        }
        accepted = m_subChannel->setStreamId(streamId);
        if (accepted) {
            m_streamId = static_cast<uint32_t>(streamId);
        }
    }
    // The sink is called only after the lock is released, so no sink callback runs while m_mutex
    // is held.
    if (!accepted) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: The connection refused the stream id %d", streamId);
        reportCreateFailure("The stream id " + std::to_string(streamId) + " is already in use");
        return;
    }
    // m_sink is weak, so a sink that is already gone hears nothing.
    if (auto sink = m_sink.lock()) {
        sink->onStatus("Success", "status", "StreamCreated", "");
    }
}

// Every createStream failure reaches the sink as ("Failed", "error", "StreamCreateFailed",
// reason). With no sink, the failure is dropped.
void NetStream::reportCreateFailure(const std::string& reason)
{
    if (auto sink = m_sink.lock()) {
        sink->onStatus("Failed", "error", "StreamCreateFailed", reason.c_str());
    }
}

// An _error answer holds a command object followed by an information object. The information
// object is passed on like an onStatus, and only an unreadable answer falls back to the
// StreamCreateFailed report.
void NetStream::onCreateStreamError(const std::shared_ptr<IByteBuffer>& reply)
{
    TAmfObjectPtr commandObject;
    const unsigned used = NsKelCalvane::readStatusObject(reply, commandObject);
    if (used == kAmfFailure) {
        SDK_LOG(NsCommon::LogError,
                "[NetStream]: Encountered amf deserialization error in onResult while parsing error response buffer");
        reportCreateFailure("The createStream refusal cannot be read");
        return;
    }
    if (!reportStatus(reply->view(used, kWholeBuffer), false)) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: Encountered amf deserialization error in onResult while parsing "
                                    "error response arguments");
        reportCreateFailure("The createStream refusal cannot be read");
    }
}

// Reads one information object and passes its code, level and description to the sink. When
// playStatus is set, onPlayStatus is called only under API version 1; otherwise the status is
// dropped. Returns false only when the object cannot be read, so a missing sink still counts as
// success.
bool NetStream::reportStatus(const std::shared_ptr<IByteBuffer>& buffer, bool playStatus)
{
    TAmfObjectPtr information;
    if (NsKelCalvane::readStatusObject(buffer, information) == kAmfFailure) {
        return false;
    }
    NetStatusInfo info;
    // When the read succeeds but yields no object, info is passed on exactly as constructed.
    if (information) {
        NsKelCalvane::readStatusMembers(*information, false, info);
    }
    auto sink = m_sink.lock();
    if (!sink) {
        return true;
    }
    if (!playStatus) {
        sink->onStatus(info.code.c_str(), info.level.c_str(), info.description.c_str(), "");
    } else if (getApiVersion() == kApiVersion1) {
        sink->onPlayStatus(info.code.c_str(), info.level.c_str());
    }
    return true;
}

// ---- Media and data ----------------------------------------------------------------------------

void NetStream::onData(unsigned timestamp, unsigned type, const char* data, unsigned length)
{
    // Each path below disposes of the block exactly once: it is freed when there is no sink or the
    // type is not wanted, handed to the sink for media, or given to adoptBlock for data messages.
    auto block = const_cast<char*>(data);
    auto sink = m_sink.lock();
    if (!sink) {
        std::free(block);
        return;
    }
    // Types other than audio, video and the two data kinds are always wanted, and they go to the
    // sink as messages.
    const bool dataMessage = type == Amf0Data || type == Amf3Data;
    bool wanted = true;
    if (type == Audio) {
        wanted = m_receiveAudio;
    } else if (type == Video) {
        wanted = m_receiveVideo;
    } else if (dataMessage) {
        wanted = m_receiveData;
    }
    if (!wanted) {
        std::free(block);
        return;
    }
    // Only messages that are not data update m_lastTimestamp.
    if (!dataMessage) {
        m_lastTimestamp = static_cast<int32_t>(timestamp);
        // The sink takes the block.
        sink->onMessage(timestamp, type, block, length);
        return;
    }
    auto body = NsKelCalvane::adoptBlock(data, length);
    // A 10-byte AMF3 data body becomes a 9-byte view that starts at offset 1. A body of 0 or 1
    // byte becomes null and is dropped.
    if (type == Amf3Data) {
        // The interpreter forwards AMF3 data only when its first byte is 0; the rest is AMF0.
        body = body && body->getSize() > 1 ? body->view(1, kWholeBuffer) : nullptr;
    }
    if (body) {
        onDataMessage(body);
    }
}

// The body must start with an AMF string naming the handler; otherwise it is dropped silently. The
// names onStatus, _error and onPlayStatus become status reports, and only onPlayStatus counts as
// play status. Any other name goes to the sink with the rest of the body.
void NetStream::onDataMessage(const std::shared_ptr<IByteBuffer>& body)
{
    if (!NsKelCalvane::NsAmf::isAmfString(body)) {
        return;
    }
    std::string name;
    unsigned used = kAmfFailure;
    try {
        used = NsKelCalvane::NsAmf::amfDeserialize(body, name, true);
    } catch (const Exception&) {
        used = kAmfFailure;
    }
    if (used == kAmfFailure) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: Encountered amf deserialization error in onData while parsing "
                                    "command name");
        return;
    }
    auto rest = body->view(used, kWholeBuffer);
    if (name == "onStatus" || name == "_error" || name == "onPlayStatus") {
        if (!reportStatus(rest, name == "onPlayStatus")) {
            SDK_LOG(NsCommon::LogError, "[NetStream]: Encountered amf deserialization error in onData while parsing "
                                        "onStatus/_error/onPlayStatus arguments");
        }
        return;
    }
    forwardData(name, rest);
}

// The arguments stay encoded: the sink receives a copy of their raw bytes rather than deserialized
// values.
void NetStream::forwardData(const std::string& name, const std::shared_ptr<IByteBuffer>& arguments)
{
    auto sink = m_sink.lock();
    if (!sink) {
        return;
    }
    unsigned length = 0;
    char* block = copyBlock(arguments, length);
    // The sink takes the block.
    sink->onData(name.c_str(), block, length);
}

// ---- Commands ----------------------------------------------------------------------------------

void NetStream::onCommand(std::shared_ptr<IInterface> command)
{
    // Commands that are not a CommandFormat are dropped silently.
    auto format = NsCommon::queryAs<CommandFormat>(command, IID_CommandFormat);
    if (!format) {
        return;
    }
    // onStatus is handled here, and a null argument buffer for it is only logged. Other names go
    // to onServerCommand, and any name it returns false for is forwarded to the sink as data with
    // its arguments still encoded.
    if (format->m_name == "onStatus") {
        if (!format->m_arguments || !reportStatus(format->m_arguments, false)) {
            SDK_LOG(NsCommon::LogError, "[NetStream]: Encountered amf deserialization error in onCommand while "
                                        "parsing onStatus arguments");
        }
        return;
    }
    if (!onServerCommand(format->m_name, format->m_arguments)) {
        forwardData(format->m_name, format->m_arguments);
    }
}
