#pragma once
// The command layer of one message stream: decodes the stream's incoming messages for their
// owner, routes call answers to the observers registered under their transaction ids, and
// builds every outgoing command, data, media and shared-object message.

#include "CommandRecords.h"
#include "Interface.h"
#include "MessagePipeline.h"
#include "Mutex.h"
#include "PropertyValue.h"
#include "ProtocolId.h"
#include "ResultObserver.h"

#include <map>
#include <memory>

// The owner of an interpreter: hears the stream's commands and data.
class IMessageHandler : public IInterface {
public:
    // A CommandFormat (answers id 44) or a ContainerCommand (answers id 45).
    virtual void onCommand(std::shared_ptr<IInterface> command) = 0;
    // An audio, video or data message; `data` is a malloc block (null when `length` is 0) that
    // the handler owns.
    virtual void onData(unsigned timestamp, unsigned type, const char* data, unsigned length) = 0;
};

class Interpreter final : public IMessageSink, public std::enable_shared_from_this<Interpreter> {
public:
    // `owner` may be empty (shared objects only build messages).
    static std::shared_ptr<Interpreter> create(std::weak_ptr<IMessageHandler> owner);
    explicit Interpreter(std::weak_ptr<IMessageHandler> owner);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    // Decodes one received message. Runs on the connection's reading thread; every failure,
    // of the decoding or of a receiver, is logged and drops only this message. Observers and
    // the owner are called without the interpreter's lock, so they may call back into their
    // connection from any thread.
    void PushMessage(std::shared_ptr<IMessage> message) override;

    // The message that `description` asks for (kinds and layouts in CommandMessageBuilder.cpp),
    // or an empty pointer. Takes no lock: callers that ask for transaction ids serialise.
    std::shared_ptr<IMessage> CreateCommandMessage(EProtocolId protocol, std::shared_ptr<IPropertySheet> description);

    // Stores `observer` under the transaction id of `message` (property 36), replacing an
    // earlier entry; returns the id. With `keepAlive` the entry also holds the observer strongly
    // until its answer arrives or the registrations are released.
    unsigned registerResultObserver(const std::shared_ptr<IMessage>& message, std::weak_ptr<IResultObserver> observer,
                                    std::shared_ptr<IResultObserver> keepAlive = nullptr);
    // Forgets the registration of one transaction id.
    void forgetResultObserver(unsigned transactionId);
    // Forgets every registration (answers that arrive later are dropped with a report).
    void releaseResultObservers();

    unsigned nextTransactionId() { return m_transactions.nextTransactionId(); }

private:
    struct Registration {
        std::weak_ptr<IResultObserver> observer;
        std::shared_ptr<IResultObserver> keepAlive;
    };

    void pushData(const std::shared_ptr<IMessage>& message, unsigned type);
    void pushSharedObject(const std::shared_ptr<IMessage>& message, unsigned type);
    void pushCommand(const std::shared_ptr<IMessage>& message, unsigned type);
    void deliverAnswer(uint32_t transactionId, ECommandResponse response, const std::shared_ptr<IByteBuffer>& rest);

    std::weak_ptr<IMessageHandler> m_owner;
    std::map<uint32_t, Registration> m_resultObservers;
    TransactionCounter m_transactions;
    std::shared_ptr<IMutex> m_mutex;
};
