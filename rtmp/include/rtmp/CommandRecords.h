#pragma once
// The records in which commands and shared-object messages travel between the command
// interpreter and the application objects, and the enumerations that describe commands.

#include "ByteBuffer.h"
#include "Interface.h"
#include "PropertyValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Which command the interpreter's message builder is to make (property 28).
enum ECommandMessageType : int32_t {
    kCommandConnect = 0,
    kCommandConnectReply = 1,
    kCommandCall = 2,
    kCommandCallReply = 3,
    kCommandPlay = 4,
    kCommandPublish = 5,
    kCommandPause = 6,
    kCommandSeek = 7,
    kCommandReceiveMedia = 8,
    kCommandClose = 9,
    kCommandCloseStream = 10,
    kCommandDeleteStream = 11,
};

// The kind of a reply (property 58, and the first argument of IResultObserver::onResult).
enum ECommandResponse : int32_t {
    kCommandResponseError = 0,    // "_error"
    kCommandResponseResult = 1,   // "_result"
    kCommandResponseSuccess = 2,  // "_success"
};

// The event types of a shared-object message (one byte on the wire).
enum ESharedObjectEvent : int32_t {
    kSharedObjectEvent_Use = 1,
    kSharedObjectEvent_Release = 2,
    kSharedObjectEvent_RequestChange = 3,
    kSharedObjectEvent_Change = 4,
    kSharedObjectEvent_Success = 5,
    kSharedObjectEvent_SendMsg = 6,
    kSharedObjectEvent_Status = 7,
    kSharedObjectEvent_Clear = 8,
    kSharedObjectEvent_Remove = 9,
    kSharedObjectEvent_RequestRemove = 10,
    kSharedObjectEvent_UseSuccess = 11,
};

// One command: its name, transaction id, command object (empty for Null) and the AMF0 bytes
// of the values that follow the command object (empty when none follow). Answers id 44.
class CommandFormat : public IInterface, public std::enable_shared_from_this<CommandFormat> {
public:
    CommandFormat(std::string name, int transactionId, std::shared_ptr<NsKelCommon::NsAmf::TAmfObject> commandObject,
                  std::shared_ptr<IByteBuffer> arguments);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    std::string m_name;
    int32_t m_transactionId;
    std::shared_ptr<NsKelCommon::NsAmf::TAmfObject> m_commandObject;
    std::shared_ptr<IByteBuffer> m_arguments;
};

// One shared-object message: the object's name, version, persistence flags (2 persistent),
// the reserved word and its events in message order, each a type (ESharedObjectEvent) with
// the event's data (may be empty). Answers id 45.
class ContainerCommand : public IInterface, public std::enable_shared_from_this<ContainerCommand> {
public:
    using TEvent = std::pair<int32_t, std::shared_ptr<IPropertySheet>>;

    ContainerCommand(std::string name, int version, int flags, int reserved);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void addEvent(int type, std::shared_ptr<IPropertySheet> data);

    std::string m_name;
    int32_t m_version;
    int32_t m_flags;
    int32_t m_reserved;
    std::vector<TEvent> m_events;
};

// True for exactly "_result", "_error" and "_success".
bool isResponseCommand(const std::string& name);
// 0 for "_error", 1 for "_result", 2 for any other name.
ECommandResponse getCommandResponse(const std::string& name);

// An interpreter's transaction ids: 1 belongs to connect and 0 to commands without a reply,
// so the counter starts at 2. Not locked: the owner serialises its callers.
class TransactionCounter {
public:
    unsigned nextTransactionId() { return m_next++; }

private:
    unsigned m_next = 2;
};
