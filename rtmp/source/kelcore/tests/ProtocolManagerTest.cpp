/*
 * Checks the protocol registry: lookups while it is empty, its ordering and components after
 * registration, and replacement when an id is registered again. Nothing here ever clears the
 * registry, so each test sees what earlier tests in its process registered.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"

#include "rtmp/Chunkifier.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/ProtocolManager.h"

#include "rtmp/MessageInterpreter.h"
#include "rtmp/ProtocolController.h"

#include <gtest/gtest.h>

// The registry lives for the whole process; each test runs in a process of its own under CTest,
// and the empty-registry test comes first when the binary runs them all.

TEST(ProtocolManager, EmptyRegistryWarnsAndAnswersNothing)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    if (!ProtocolManager::GetSupportedProtocols()->empty()) {
        GTEST_SKIP() << "another test of this process registered protocols";
    }
    // Each of the two lookups returns null and logs Protocol not supported exactly once.
    EXPECT_EQ(ProtocolManager::CreateProtocolMessage(ProtocolRtmp, createPropertySheet()), nullptr);
    EXPECT_EQ(ProtocolManager::GetProtocolIdentifier(ProtocolRtmps), nullptr);
    size_t warnings = 0;
    for (const auto& record : logger->records()) {
        warnings += record.text == "[Protocol Manager]: Protocol not supported" ? 1 : 0;
    }
    EXPECT_EQ(warnings, 2u);
}

TEST(ProtocolManager, RegisteredProtocolsInAscendingOrderWithTheirComponents)
{
    // Registration runs rtmps, rtmp, then registerRtmpProtocols, which also brings rtmpt, yet the
    // list comes back ordered rtmp, rtmpt, rtmps.
    ProtocolManager::RegisterProtocol(ProtocolRtmps, &createRtmpsComponent);
    ProtocolManager::RegisterProtocol(ProtocolRtmp, &createRtmpComponent);
    registerRtmpProtocols();
    EXPECT_EQ(*ProtocolManager::GetSupportedProtocols(),
              (std::list<EProtocolId>{ProtocolRtmp, ProtocolRtmpt, ProtocolRtmps}));

    std::string host;
    int port = 0;
    ASSERT_TRUE(ProtocolManager::GetProtocolIdentifier(ProtocolRtmpt)->identify("rtmpt://h/a", host, port));
    EXPECT_EQ(port, 80);

    // A message made through the rtmpt entry comes back with the type and payload from its sheet.
    auto message = ProtocolManager::CreateProtocolMessage(ProtocolRtmpt, NsTest::messageSheet(Video, NsTest::chunkOf("ab"), 2, 3, 4));
    ASSERT_TRUE(message);
    EXPECT_EQ(NsTest::recordOf(message), (NsTest::MessageRecord{Video, 4, 3, "ab", true}));

    EXPECT_TRUE(NsCommon::queryAs<IMessageScheduler>(createRtmpComponent(ComponentScheduler, nullptr), IID_IMessageScheduler));
    EXPECT_TRUE(NsCommon::queryAs<IChunkifier>(createRtmpComponent(ComponentChunkifier, nullptr), IID_IChunkifier));
    // Only the controller is created from a sheet, one with PropServerSide set; the other
    // components get null.
    auto serverSide = createPropertySheet();
    setPropertyValue<bool>(serverSide, PropServerSide, true);
    EXPECT_TRUE(NsCommon::queryAs<IProtocolController>(createRtmpComponent(ComponentController, serverSide),
                                                       IID_IProtocolController));
    EXPECT_TRUE(NsCommon::queryAs<IMessageInterpreter>(createRtmpComponent(ComponentInterpreter, nullptr),
                                                       IID_IMessageInterpreter));
}

TEST(ProtocolManager, RegisteringAgainReplacesFactoryAndIdentifier)
{
    ProtocolManager::RegisterProtocol(ProtocolRtmp, &createRtmpComponent);
    auto before = ProtocolManager::GetProtocolIdentifier(ProtocolRtmp);
    // Registering the rtmps factory under the rtmp id gives a new identifier, whose default ports
    // are those of rtmps, 443.
    ProtocolManager::RegisterProtocol(ProtocolRtmp, &createRtmpsComponent);
    auto after = ProtocolManager::GetProtocolIdentifier(ProtocolRtmp);
    ASSERT_TRUE(after);
    EXPECT_NE(before, after);
    EXPECT_EQ(*after->getDefaultPorts(), std::vector<int>{443});
}
