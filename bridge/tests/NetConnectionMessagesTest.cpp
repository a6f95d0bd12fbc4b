/*
 * Checks the JSON messages the worker builds for the browser from RTMP statuses, responder
 * results, server calls and refusals, compared in compact name-ordered form. It also checks the
 * ResponderMap, which keeps pending calls by responder id up to a fixed capacity.
 */
#include "JsonTesting.h"

#include "bridge/NetConnectionMessages.h"
#include "bridge/ResponderMap.h"

#include <gtest/gtest.h>

using namespace NsBridge;
using NsBridgeTest::compactJson;
using NsBridgeTest::hex;

TEST(NetConnectionMessages, StatusResultsAndServerCalls)
{
    NetStatusInfo info;
    info.code = "NetConnection.Connect.Success";
    info.level = "status";
    info.description = "Connection succeeded.";
    info.details = "FMS/3,0,1,123";
    info.objectEncoding = 3;
    // Fields are renamed on the way: level becomes type, details becomes ncDetails and
    // objectEncoding becomes encoding.
    EXPECT_EQ(compactJson(NetStatusMessage(info)),
              R"({"method":"onStatus","status":{"code":"NetConnection.Connect.Success","description":)"
              R"("Connection succeeded.","encoding":3,"ncDetails":"FMS/3,0,1,123","type":"status"},"type":"NCSink"})");

    // A result: the command object's null is skipped, the rest are the params.
    const std::string nullThenOne = hex("05 00 3F F0 00 00 00 00 00 00");
    EXPECT_EQ(compactJson(ResponderMessage("r1", kCommandResponseResult, nullThenOne.data(), 10)),
              R"({"method":"onResponder","params":{"arg_0":1.0},"responderId":"r1","responseType":"result","type":"NCSink"})");
    // A length of 1 covers only the skipped null, so with no params left the params member is left
    // out.
    EXPECT_EQ(compactJson(ResponderMessage("r1", kCommandResponseError, nullThenOne.data(), 1)),
              R"({"method":"onResponder","responderId":"r1","responseType":"error","type":"NCSink"})");
    // Success maps to the text invalid, and a value outside the enum maps to unknown.
    EXPECT_STREQ(ResponseTypeText(kCommandResponseSuccess), "invalid");
    EXPECT_STREQ(ResponseTypeText(static_cast<ECommandResponse>(7)), "unknown");

    // A server call (x, null, 2) reaches the browser whole.
    const std::string arguments = hex("02 00 01 78 05 00 40 00 00 00 00 00 00 00");
    // Arguments become arg_0, arg_1 and so on in order; AMF null stays null and numbers are
    // written as doubles.
    EXPECT_EQ(compactJson(ServerCallMessage("notify", arguments.data(), static_cast<unsigned>(arguments.size()))),
              R"({"command":"notify","method":"onCommand","params":{"arg_0":"x","arg_1":null,"arg_2":2.0},)"
              R"("type":"NCSink"})");
    // With no arguments at all, the params member is left out.
    EXPECT_EQ(compactJson(ServerCallMessage("ping", nullptr, 0)), R"({"command":"ping","method":"onCommand","type":"NCSink"})");
    EXPECT_EQ(compactJson(NotAllowedMessage("rtmp://h/a?t=1")),
              R"({"description":"rtmp://h/a?t=1","method":"onError","status":"Not Allowed","type":"WSFunc"})");
}

TEST(ResponderMap, KeepsTheNewestCallsOfEachIdUpToItsCapacity)
{
    ResponderMap map;
    auto first = std::make_shared<CResultObserver>("same", std::weak_ptr<IResultObserverResponseHandler>());
    auto second = std::make_shared<CResultObserver>("same", std::weak_ptr<IResultObserverResponseHandler>());
    // add gives back a dropped id only when capacity forces one out. A repeated id replaces the
    // older entry, so the size stays 1.
    EXPECT_FALSE(map.add(first));
    EXPECT_FALSE(map.add(second));
    EXPECT_EQ(map.size(), 1u);
    // Only the second call's observer answers for the id.
    EXPECT_FALSE(map.take(*first));
    EXPECT_TRUE(map.take(*second));
    // take removes the entry, so a second take of the same observer finds nothing.
    EXPECT_FALSE(map.take(*second));

    std::vector<std::shared_ptr<CResultObserver>> observers;
    // The map is empty here. From call kCapacity on, each add drops the oldest id, so the two
    // extra adds drop id0 and then id1.
    for (size_t i = 0; i < ResponderMap::kCapacity + 2; ++i) {
        observers.push_back(std::make_shared<CResultObserver>("id" + std::to_string(i),
                                                              std::weak_ptr<IResultObserverResponseHandler>()));
        const auto dropped = map.add(observers.back());
        if (i < ResponderMap::kCapacity) {
            EXPECT_FALSE(dropped);
        } else {
            EXPECT_EQ(dropped, "id" + std::to_string(i - ResponderMap::kCapacity));
        }
    }
    EXPECT_EQ(map.size(), ResponderMap::kCapacity);
    EXPECT_FALSE(map.take(*observers[0]));
    EXPECT_TRUE(map.take(*observers.back()));
    map.clear();
    EXPECT_EQ(map.size(), 0u);
}
