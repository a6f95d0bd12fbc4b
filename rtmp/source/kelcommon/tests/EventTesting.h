/*
 * Provides test doubles for event tests: RecordingObserver stores every OnEvent call under a mutex
 * and then runs an optional hook, and TestEventSource is an EventSourceImpl that answers only
 * IEventSource queries. Both answer queries by passing this to answerInterface and derive from
 * enable_shared_from_this, so the tests create them with make_shared.
 */
#pragma once
// A recording event observer and a bare event source for the event tests.

#include "rtmp/EventSource.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace NsTest {

class RecordingObserver : public IEventObserver, public std::enable_shared_from_this<RecordingObserver> {
public:
    explicit RecordingObserver(std::string label = "") : m_label(std::move(label)) {}

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        // Clears the result first, so any id other than IID_IEventObserver leaves it empty.
        result.reset();
        if (id == IID_IEventObserver) {
            NsCommon::answerInterface<IEventObserver>(result, this);
        }
    }

    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override
    {
        {
            // The lock covers only the push. The hook runs after the lock is released because it
            // may call calls(), which takes this same non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({id, name, properties});
        }
        if (onEvent) {
            onEvent(id);
        }
    }

    struct Call {
        EEventId id;
        std::string name;
        std::shared_ptr<IPropertySheet> properties;
    };

    // Returns a copy taken under the lock, so the caller can read it while other events are still
    // being recorded.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    const std::string& label() const { return m_label; }

    // Optional hook that runs after the call is recorded; tests use it to subscribe or unsubscribe
    // during dispatch.
    std::function<void(EEventId)> onEvent;

private:
    std::string m_label;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class TestEventSource : public EventSourceImpl, public std::enable_shared_from_this<TestEventSource> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        // Clears the result first, so only IID_IEventSource gets an answer.
        result.reset();
        if (id == IID_IEventSource) {
            NsCommon::answerInterface<IEventSource>(result, this);
        }
    }
};

} // namespace NsTest
