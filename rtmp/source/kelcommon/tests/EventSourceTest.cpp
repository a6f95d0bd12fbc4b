/*
 * Tests how an event source dispatches to its observers, using the recording observer and bare
 * source from EventTesting.h. Observers registered for the fired id are called first, in the order
 * they subscribed, and AllEvents subscribers are called after them. The other tests cover an
 * observer that has gone away, unsubscribing one of two registrations, and changing subscriptions
 * during dispatch. Firing AllEvents itself is also checked, as are calls on an object that is not
 * a source and the event-name lookup.
 */
#include "CapturingLogger.h"
#include "EventTesting.h"

#include <gtest/gtest.h>

using NsTest::RecordingObserver;
using NsTest::TestEventSource;

namespace {

// Shared by every observer made with orderedObserver and kept across tests, so each test that
// reads it clears it first.
std::vector<std::string> order;

std::shared_ptr<RecordingObserver> orderedObserver(const std::string& label)
{
    auto observer = std::make_shared<RecordingObserver>(label);
    // Captures the label by value, because the argument string does not outlive this call.
    observer->onEvent = [label](EEventId) { order.push_back(label); };
    return observer;
}

} // namespace

// A and B subscribe to Disconnected and C to AllEvents, so the expected order A, B, C shows that
// id-specific registrations come first, in subscription order.
TEST(EventSource, OwnIdFirstThenAllEvents)
{
    order.clear();
    auto source = std::make_shared<TestEventSource>();
    auto a = orderedObserver("A");
    auto b = orderedObserver("B");
    auto c = orderedObserver("C");
    subscribeEvent(source, a, "first", Disconnected);
    subscribeEvent(source, b, "second", Disconnected);
    subscribeEvent(source, c, "all", AllEvents);

    auto sheet = createPropertySheet();
    source->fireEvent(Disconnected, sheet);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(a->calls()[0].name, "first");
    EXPECT_EQ(c->calls()[0].name, "all");
    EXPECT_EQ(c->calls()[0].properties, sheet); // every observer gets the same sheet

    order.clear();
    // No observer is registered for DataReady, so only the AllEvents subscriber C is called.
    source->fireEvent(DataReady, nullptr);
    EXPECT_EQ(order, std::vector<std::string>{"C"});
}

TEST(EventSource, NoListenersAndExpiredObservers)
{
    auto source = std::make_shared<TestEventSource>();
    // With no registrations at all, firing must simply return.
    source->fireEvent(Connected, nullptr); // nobody to call

    auto gone = std::make_shared<RecordingObserver>();
    auto kept = std::make_shared<RecordingObserver>();
    subscribeEvent(source, gone, "", Connected);
    subscribeEvent(source, kept, "", Connected);
    // Drops the test's only reference to gone, and kept must still get exactly one call after
    // that.
    gone.reset();
    source->fireEvent(Connected, nullptr);
    EXPECT_EQ(kept->calls().size(), 1u);
}

// Subscribing the same observer twice makes two registrations, and unsubscribing removes just one,
// so one call remains.
TEST(EventSource, RemoveTakesOneRegistration)
{
    auto source = std::make_shared<TestEventSource>();
    auto twice = std::make_shared<RecordingObserver>();
    subscribeEvent(source, twice, "", Connected);
    subscribeEvent(source, twice, "", Connected);
    unsubscribeEvent(source, twice, Connected);
    source->fireEvent(Connected, nullptr);
    EXPECT_EQ(twice->calls().size(), 1u);

    unsubscribeEvent(source, twice, ListenFailed); // unknown id: nothing
    source->fireEvent(Connected, nullptr);
    // The failed unsubscribe left the remaining registration alone, so the count goes from 1 to 2.
    EXPECT_EQ(twice->calls().size(), 2u);
}

// first's hook removes itself and second while Connected is being dispatched. second is never
// called, even on that first firing, so the removal takes effect within the same pass, while third
// hears both events.
TEST(EventSource, ObserverMayRemoveItselfAndOthersDuringTheWalk)
{
    auto source = std::make_shared<TestEventSource>();
    auto first = std::make_shared<RecordingObserver>();
    auto second = std::make_shared<RecordingObserver>();
    auto third = std::make_shared<RecordingObserver>();
    // Captures by reference so the reset below clears the test's own pointer, leaving the source
    // as the only holder during the call.
    first->onEvent = [&](EEventId) {
        unsubscribeEvent(source, first, Connected);
        unsubscribeEvent(source, second, Connected);
        first.reset(); // the source keeps it alive until the call returns
    };
    subscribeEvent(source, first, "", Connected);
    subscribeEvent(source, second, "", Connected);
    subscribeEvent(source, third, "", Connected);

    source->fireEvent(Connected, nullptr);
    source->fireEvent(Connected, nullptr);
    EXPECT_TRUE(second->calls().empty());
    EXPECT_EQ(third->calls().size(), 2u);
}

// adder subscribes late and lateAll from inside its own call, and both still receive the Listening
// event that is being dispatched.
TEST(EventSource, ObserversAddedDuringTheWalkHearTheEvent)
{
    auto source = std::make_shared<TestEventSource>();
    auto late = std::make_shared<RecordingObserver>();
    auto lateAll = std::make_shared<RecordingObserver>();
    auto adder = std::make_shared<RecordingObserver>();
    adder->onEvent = [&](EEventId) {
        // OnEvent records the call before running the hook, so on the first firing adder already
        // sees one call; this guard stops a second subscription on any later call.
        if (late->calls().empty() && adder->calls().size() == 1) {
            subscribeEvent(source, late, "", Listening);
            subscribeEvent(source, lateAll, "", AllEvents);
        }
    };
    subscribeEvent(source, adder, "", Listening);
    source->fireEvent(Listening, nullptr);
    EXPECT_EQ(late->calls().size(), 1u);
    EXPECT_EQ(lateAll->calls().size(), 1u);
}

// An AllEvents subscriber matches both as the fired id and as an all-events listener, so it is
// called twice and one assertion record is logged.
TEST(EventSource, FiringAllEventsIsReportedAndCallsTwice)
{
    // Captures records at LogAssert and above for the duration of the test.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto source = std::make_shared<TestEventSource>();
    auto all = std::make_shared<RecordingObserver>();
    subscribeEvent(source, all, "", AllEvents);
    source->fireEvent(AllEvents, nullptr);
    EXPECT_EQ(all->calls().size(), 2u);
    EXPECT_EQ(logger->count(), 1u);
}

// An int property value answers no event-source interface. Subscribing to it is silently ignored,
// but unsubscribing from it logs one record.
TEST(EventSource, SubscribingWithoutEventInterfaces)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto notASource = makePropertyValue<int>(1);
    auto observer = std::make_shared<RecordingObserver>();
    subscribeEvent(notASource, observer, "", Connected); // silently nothing
    EXPECT_EQ(logger->count(), 0u);
    unsubscribeEvent(notASource, observer, Connected);
    EXPECT_EQ(logger->count(), 1u);
}

TEST(EventSource, EventNames)
{
    EXPECT_STREQ(GetEventString(DataReady), "DataReady");
    EXPECT_STREQ(GetEventString(SendAbortMessage), "SendAbortMessage");
    // Disconnected has no name of its own and maps to "Undefined", the same as an id out of range
    // such as 424242.
    EXPECT_STREQ(GetEventString(Disconnected), "Undefined");
    EXPECT_STREQ(GetEventString(static_cast<EEventId>(424242)), "Undefined");
}
