/*
 * Turns shared-object containers into one-line text, so tests can compare what was sent against a
 * string. It also builds the containers and events a test feeds in, and records sink
 * notifications. describe() walks a container's events in order, naming each by type and adding
 * either its name=value pairs or its event name; the overload for a sent message first
 * deserializes the payload. The recording sink appends each notification under a mutex, because
 * notifications may arrive on reading threads while the test reads or takes the lines.
 */
#pragma once
// Shared-object messages as text lines for tests, builders of received containers, and a sink
// that records every notification.

#include "InertDoubles.h"
#include "NetConnectionTesting.h"
#include "SharedObjectSending.h"
#include "SharedObjectValues.h"

#include "rtmp/SharedObjectMessage.h"

#include <mutex>
#include <string>
#include <vector>

namespace NsTest {

inline const char* eventName(int type)
{
    static const char* names[] = {"?",     "Use",    "Release", "RequestChange", "Change",        "Success",
                                  "SendMsg", "Status", "Clear",   "Remove",        "RequestRemove", "UseSuccess"};
    // Type codes 1 to 11 index the table; 0 and anything out of range fall back to "?".
    return type >= 1 && type <= 11 ? names[type] : "?";
}

// "room v1 f2: UseSuccess; Change a=02 00 01 78; Success a" (a value "-" when absent).
inline std::string describe(const std::shared_ptr<ContainerCommand>& container)
{
    if (!container) {
        return "(none)";
    }
    std::string text = container->m_name + " v" + std::to_string(container->m_version) + " f" +
                       std::to_string(container->m_flags) + ":";
    for (const auto& [type, data] : container->m_events) {
        // The first event gets only a space after the colon; later events are set off by "; ".
        text += std::string(text.back() == ':' ? " " : "; ") + eventName(type);
        // Events with a value list show each pair, with an absent value as "-". Other events show
        // their event-name property if they have one, and otherwise only their type.
        if (auto values = NsKelCalvane::sharedObjectValuesOf(data)) {
            for (const auto& [name, value] : *values) {
                text += " " + name + "=" + (value ? toHex(contentOf(value)) : std::string("-"));
            }
        } else if (data && hasProperty(data, PropSharedObjectEventName)) {
            text += " " + getPropertyValue<std::string>(data, PropSharedObjectEventName);
        }
    }
    return text;
}

inline std::string describe(const SentMessage& sent)
{
    if (!sent.message) {
        return "(nothing sent)";
    }
    return describe(NsKelCalvane::deserializeContainerCommand(sent.message->getPayload(), Amf0SharedObject));
}

inline std::vector<std::string> describeAll(const std::vector<SentMessage>& sent)
{
    std::vector<std::string> lines;
    for (const auto& message : sent) {
        lines.push_back(describe(message));
    }
    return lines;
}

// Messages are made for the RTMP protocol, which the test registers once.
inline bool registeredProtocols()
{
    // The comma expression runs registration inside the static's initializer, which C++ performs
    // once even when threads reach it together; every call returns true.
    static const bool done = (registerRtmpProtocols(), true);
    return done;
}

inline std::shared_ptr<ContainerCommand> container(const std::string& name, int version, int flags,
                                                   std::vector<ContainerCommand::TEvent> events)
{
    auto made = std::make_shared<ContainerCommand>(name, version, flags, 0);
    made->m_events = std::move(events);
    return made;
}

inline ContainerCommand::TEvent event(int type) { return {type, nullptr}; }

inline ContainerCommand::TEvent event(int type, const std::string& name, const std::string& value)
{
    // An empty value string means no value, which is how the tests send RequestRemove with "".
    return {type, NsKelCalvane::valuesEventData(name, value.empty() ? nullptr : input(value))};
}

inline ContainerCommand::TEvent success(const std::string& name)
{
    return {kSharedObjectEvent_Success, NsKelCalvane::nameEventData(name)};
}

inline ContainerCommand::TEvent status(const std::string& code, const std::string& level)
{
    auto data = NsKelCalvane::nameEventData(code);
    setPropertyValue<std::string>(data, PropSharedObjectEventLevel, level);
    return {kSharedObjectEvent_Status, data};
}

// Every notification as one line: "status code|level", "data method|HEX", "sync [code name=HEX, ...]".
class RecordingSharedObjectSink final : public InertSharedObjectSink {
public:
    void onStatus(const char* code, const char* level, const char*, const char*) override
    {
        record(std::string("status ") + code + "|" + level);
    }
    void onData(const char* method, char* data, unsigned length) override
    {
        // The sink owns data: it copies it into the line, then frees it with std::free. Null data
        // shows as "-".
        record(std::string("data ") + method + "|" + (data ? toHex(std::string(data, length)) : std::string("-")));
        std::free(data);
    }
    void onSync(const SyncRecord* change) override
    {
        const std::string value =
            change->value ? toHex(std::string(static_cast<const char*>(change->value), change->length)) : "-";
        // Single-record notifications are written with the prefix "record", followed by the
        // record's code, name and hex value.
        record(std::string("record ") + change->code + " " + change->name + "=" + value);
    }
    void onSync(std::shared_ptr<TSyncList> changes) override
    {
        std::string line = "sync [";
        for (const auto& change : *changes) {
            line += (line.back() == '[' ? "" : ", ") + change->m_code + " " + change->m_name + "=" +
                    (change->m_value ? toHex(contentOf(change->m_value)) : std::string("-"));
        }
        record(line + "]");
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns what was recorded and empties the list in one locked step, so no line is lost or
        // returned twice between calls.
        return std::exchange(m_lines, {});
    }

private:
    void record(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace NsTest
