#pragma once
// Helpers for channel tests: an observer that records a channel's events and can wait for them,
// and the AMF0 connect command a server expects first.

#include "ByteBufferTesting.h"
#include "ChunkTesting.h"
#include "EventTesting.h"
#include "TestWaits.h"

#include "rtmp/Amf.h"
#include "rtmp/Channel.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/CommandRecords.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace NsTest {

// A message sink that keeps what it receives, safe to read from the test thread.
class LockedSink final : public IMessageSink, public std::enable_shared_from_this<LockedSink> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IMessageSink) {
            NsCommon::answerInterface<IMessageSink>(result, this);
        }
    }
    void PushMessage(std::shared_ptr<IMessage> message) override
    {
        const MessageRecord record = recordOf(message);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(record);
        }
        if (onMessage) {
            onMessage(record);
        }
    }
    std::vector<MessageRecord> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    // Called on the thread that delivers, after the message is kept; set before it connects.
    std::function<void(const MessageRecord&)> onMessage;

private:
    std::mutex m_mutex;
    std::vector<MessageRecord> m_messages;
};

// The connect command of a client for application `app` at `tcUrl`.
inline std::shared_ptr<IRtmpMessage> connectCommand(const std::string& app, const std::string& tcUrl)
{
    auto object = std::make_shared<NsKelCommon::NsAmf::TAmfObject>();
    object->emplace_back("app", makePropertyValue<std::string>(app));
    object->emplace_back("tcUrl", makePropertyValue<std::string>(tcUrl));
    object->emplace_back("flashVer", makePropertyValue<std::string>("LNX 9,0,124,2"));
    object->emplace_back("objectEncoding", makePropertyValue<double>(0));
    auto body = NsKelCalvane::serializeCommandFormat(CommandFormat("connect", 1, object, nullptr));
    auto sheet = messageSheet(Amf0Command, body, body->getSize());
    return IRtmpMessage::Create(sheet);
}

// The names of the AMF0 commands among `records`.
inline std::vector<std::string> commandNames(const std::vector<MessageRecord>& records)
{
    std::vector<std::string> names;
    for (const auto& record : records) {
        if (record.type == Amf0Command) {
            auto body = chunkOf(record.payload);
            std::string name;
            int32_t transaction = 0;
            if (NsKelCalvane::readCommandHeader(body, name, transaction) != 0xFFFFFFFFu) {
                names.push_back(name);
            }
        }
    }
    return names;
}

} // namespace NsTest
