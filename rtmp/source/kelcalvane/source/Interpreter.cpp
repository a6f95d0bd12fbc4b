// Decoding of a message stream's incoming messages and routing of call answers.

#include "rtmp/CommandInterpreter.h"
#include "rtmp/LogText.h"

#include "rtmp/Amf.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/RtmpMessage.h"
#include "rtmp/SharedObjectMessage.h"

#include <cmath>
#include <exception>

namespace {

// Calls go out with whole transaction ids; an answer matches one only with exactly that id.
bool isExactTransactionId(double id)
{
    // For example, 3.0 passes, while 3.5, -1, NaN and 4294967296 fail. This keeps the later cast
    // to uint32_t exact and in range.
    return std::isfinite(id) && id >= 0 && id <= 4294967295.0 && id == std::trunc(id);
}

} // namespace

std::shared_ptr<Interpreter> Interpreter::create(std::weak_ptr<IMessageHandler> owner)
{
    return std::make_shared<Interpreter>(std::move(owner));
}

// m_mutex guards m_resultObservers, which is read and changed from both the sending and receiving
// sides.
Interpreter::Interpreter(std::weak_ptr<IMessageHandler> owner)
    : m_owner(std::move(owner)), m_mutex(Synchronizer::NewMutex())
{
}

void Interpreter::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IMessageSink, IID_IMessageSink>>(result, id, this);
}

// Dispatches by message type; unknown types are ignored. Every exception from any path is logged
// here and swallowed, so a malformed message never propagates to the caller.
void Interpreter::PushMessage(std::shared_ptr<IMessage> message)
{
    try {
        if (!message) {
            return;
        }
        const unsigned type = messageTypeOf(message);
        switch (type) {
        case Audio:
        case Video:
        case Amf3Data:
        case Amf0Data: pushData(message, type); break;
        case Amf3SharedObject:
        case Amf0SharedObject: pushSharedObject(message, type); break;
        case Amf3Command:
        case Amf0Command: pushCommand(message, type); break;
        default: break;
        }
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Exception %d encountered in PushMessage", e.getCode());
    } catch (const char* text) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Exception %s encountered in PushMessage", text);
    } catch (const std::exception& e) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Exception %s encountered in PushMessage", e.what());
    } catch (...) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Unknown exception encountered in PushMessage");
    }
}

void Interpreter::pushData(const std::shared_ptr<IMessage>& message, unsigned type)
{
    auto payload = message->getPayload();
    const unsigned length = payload ? payload->getSize() : 0;
    // An AMF3 data message is dropped when it is empty or its first byte is not zero.
    if (type == Amf3Data && (length == 0 || *payload->at(0) != 0)) {
        return;
    }
    // Without a live owner the message is dropped, and its payload is not detached.
    auto owner = m_owner.lock();
    if (!owner) {
        return;
    }
    const unsigned timestamp = messageTimestampOf(message);
    // The owner takes the block.
    owner->onData(timestamp, type, length > 0 ? payload->detach() : nullptr, length);
}

void Interpreter::pushSharedObject(const std::shared_ptr<IMessage>& message, unsigned type)
{
    auto payload = message->getPayload();
    if (!payload) {
        return;
    }
    // The container is decoded according to the message type. A decoding failure gives null and
    // the message is dropped.
    auto container = NsKelCalvane::deserializeContainerCommand(payload, type);
    if (!container) {
        return;
    }
    if (auto owner = m_owner.lock()) {
        owner->onCommand(container);
    }
}

void Interpreter::pushCommand(const std::shared_ptr<IMessage>& message, unsigned type)
{
    auto payload = message->getPayload();
    // AMF3 commands have one leading byte skipped, so their body must be longer than that byte to
    // hold anything.
    const unsigned skipped = type == Amf3Command ? 1 : 0;
    if (!payload || payload->getSize() <= skipped) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Encountered amf deserialization error in PushMessage");
        return;
    }
    auto body = skipped ? payload->view(skipped, kWholeBuffer) : payload;
    std::string name;
    // The id is read as a double so isExactTransactionId can vet it before conversion.
    double transactionId = 0;
    const unsigned headerBytes = NsKelCalvane::readCommandHeader(body, name, transactionId);
    if (headerBytes == NsKelCalvane::NsAmf::kAmfFailure) {
        return;
    }
    SDK_LOG(NsCommon::LogTrace, "[Message Interpreter]: Received command name: %s", NsCommon::logText(name).c_str());
    // Answers go to the observer registered for their id, not to the owner. Only the header is
    // decoded, and the bytes after it are handed over raw.
    if (isResponseCommand(name)) {
        if (!isExactTransactionId(transactionId)) {
            SDK_LOG(NsCommon::LogError, "[Interpreter]: Dropping a %s whose transaction id %f answers no call",
                    NsCommon::logText(name).c_str(), transactionId);
            return;
        }
        deliverAnswer(static_cast<uint32_t>(transactionId), getCommandResponse(name),
                      body->view(headerBytes, kWholeBuffer));
        return;
    }
    auto owner = m_owner.lock();
    if (!owner) {
        return;
    }
    // Other commands are decoded again from the start of the body into a full CommandFormat.
    if (auto command = NsKelCalvane::deserializeCommandFormat(body)) {
        owner->onCommand(command);
    }
}

// The registration is removed whether or not its observer is still alive. An id with no
// registration asserts and is dropped.
void Interpreter::deliverAnswer(uint32_t transactionId, ECommandResponse response,
                                const std::shared_ptr<IByteBuffer>& rest)
{
    std::shared_ptr<IResultObserver> observer;
    std::shared_ptr<IResultObserver> keptAlive;
    {
        ScopedMutexLock lock(m_mutex);
        auto entry = m_resultObservers.find(transactionId);
        if (entry == m_resultObservers.end()) {
            SDK_ASSERT_FAILED();
            return;
        }
        observer = entry->second.observer.lock();
        // keepAlive is moved into a local that outlives the locked block, so the last reference is
        // released only after the lock is freed.
        keptAlive = std::move(entry->second.keepAlive);
        m_resultObservers.erase(entry);
    }
    if (!observer) {
        return;
    }
    // Delivered without the lock: the observer may call into its connection, which takes the
    // connection's lock and then this one.
    const unsigned length = rest->getSize();
    // The observer takes the block.
    observer->onResult(response, length > 0 ? rest->detach() : nullptr, length);
}

// The id comes from the PropTransactionId that CreateCommandMessage set on the message.
// Registering an id again replaces the earlier entry. A null message returns 0.
unsigned Interpreter::registerResultObserver(const std::shared_ptr<IMessage>& message,
                                             std::weak_ptr<IResultObserver> observer,
                                             std::shared_ptr<IResultObserver> keepAlive)
{
    if (!message) {
        SDK_ASSERT_FAILED();
        return 0;
    }
    const unsigned transactionId = getPropertyValue<unsigned>(message, PropTransactionId);
    ScopedMutexLock lock(m_mutex);
    m_resultObservers[transactionId] = Registration{std::move(observer), std::move(keepAlive)};
    return transactionId;
}

void Interpreter::forgetResultObserver(unsigned transactionId)
{
    Registration forgotten;
    {
        ScopedMutexLock lock(m_mutex);
        const auto found = m_resultObservers.find(transactionId);
        if (found == m_resultObservers.end()) {
            return;
        }
        // The entry is moved out so its keepAlive is destroyed when forgotten goes out of scope,
        // after the lock is released.
        forgotten = std::move(found->second);
        m_resultObservers.erase(found);
    }
    // A kept observer goes here, outside the lock.
}

void Interpreter::releaseResultObservers()
{
    std::map<uint32_t, Registration> released;
    {
        ScopedMutexLock lock(m_mutex);
        // Swapping empties the map under the lock in one step; released destroys every entry at
        // return.
        released.swap(m_resultObservers);
    }
    // The kept observers go here, outside the lock.
}
