/*
 * Holds the plain records carried by command and shared-object messages, and exposes each one
 * through queryInterface under its own interface id. Two helpers classify answer names:
 * isResponseCommand decides whether a name is an answer, and getCommandResponse decides which kind
 * it is.
 */
#include "rtmp/CommandRecords.h"

CommandFormat::CommandFormat(std::string name, int transactionId,
                             std::shared_ptr<NsKelCommon::NsAmf::TAmfObject> commandObject,
                             std::shared_ptr<IByteBuffer> arguments)
    : m_name(std::move(name)),
      m_transactionId(transactionId),
      m_commandObject(std::move(commandObject)),
      m_arguments(std::move(arguments))
{
}

void CommandFormat::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<CommandFormat, IID_CommandFormat>>(result, id, this);
}

ContainerCommand::ContainerCommand(std::string name, int version, int flags, int reserved)
    : m_name(std::move(name)), m_version(version), m_flags(flags), m_reserved(reserved)
{
}

void ContainerCommand::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<ContainerCommand, IID_ContainerCommand>>(result, id, this);
}

// Events keep the order in which they are added.
void ContainerCommand::addEvent(int type, std::shared_ptr<IPropertySheet> data)
{
    m_events.emplace_back(type, std::move(data));
}

bool isResponseCommand(const std::string& name)
{
    // _success counts as an answer alongside _result and _error.
    return name == "_result" || name == "_error" || name == "_success";
}

// Every name other than _error and _result maps to success, including names that are not answers
// at all. The result is therefore meaningful only after isResponseCommand, which pushCommand
// checks first.
ECommandResponse getCommandResponse(const std::string& name)
{
    if (name == "_error") {
        return kCommandResponseError;
    }
    if (name == "_result") {
        return kCommandResponseResult;
    }
    return kCommandResponseSuccess;
}
