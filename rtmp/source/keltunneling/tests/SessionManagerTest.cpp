// Session ids and the sessions of one listening port.

#include "CapturingLogger.h"
#include "EventTesting.h"
#include "SessionId.h"
#include "SessionManager.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using namespace NsKelTunneling;

TEST(SessionIds, PackTheTopBitsOfEachGroupFirst)
{
    SessionIdBytes bytes{};
    EXPECT_EQ(EncodeSessionId(bytes), "AAAAAAAAAAAAAAAA");
    // Twelve bytes give 16 characters, four for each group of three bytes. The group's top-bits
    // digit comes first, then one digit for each byte's low six bits, e.g. 0xFF gives top 3 and
    // low 63.
    bytes = {0xFF, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0x3F, 0x3E, 0x80};
    // Group 0: top bits 3,1,0 -> 3*16+1*4+0 = 52 ('0'); low bits 63 ('-'), 0 ('A'), 1 ('B').
    // Group 3: top bits 0,0,2 -> 2 ('C'); low bits 63 ('-'), 62 ('+'), 0 ('A').
    EXPECT_EQ(EncodeSessionId(bytes), "0-ABAAAAAAAAC-+A");
}

TEST(SessionIds, AreRandomAndFitARequestPath)
{
    std::set<std::string> seen;
    // All 200 random ids must be 16 characters long, drawn only from letters, digits, '+' and '-',
    // and pairwise distinct.
    for (int i = 0; i < 200; ++i) {
        const std::string id = EncodeSessionId(randomSessionIdBytes());
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"),
                  std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionManager, CreatesFindsAndRemovesSessions)
{
    auto manager = createSessionManager();
    auto first = manager->CreateSession();
    auto second = manager->CreateSession();
    ASSERT_NE(first->GetSessionId(), second->GetSessionId());
    EXPECT_EQ(manager->FindSession(first->GetSessionId()), first);
    EXPECT_EQ(manager->FindSession("nothing"), nullptr);
    manager->RemoveSession(first->GetSessionId());
    // Removing an id a second time is accepted, and the other session stays findable.
    manager->RemoveSession(first->GetSessionId());
    EXPECT_EQ(manager->FindSession(first->GetSessionId()), nullptr);
    EXPECT_EQ(manager->FindSession(second->GetSessionId()), second);

    std::shared_ptr<IInterface> answer;
    manager->queryInterface(answer, IID_IHttpSession);
    EXPECT_TRUE(answer);
}

TEST(SessionManager, CapsOpenSessionsAndExpiresIdleOnes)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // The clock starts 16 ticks below the 32-bit wrap, so both the 199 and the 200 tick checks
    // fall past the wrap. The expected results then show expiry counted by elapsed ticks, not by
    // raw values.
    auto now = std::make_shared<std::atomic<unsigned>>(0xFFFFFFF0u); // the clock wraps meanwhile
    // Two open sessions at most, with expiry after 200 ticks of this clock, as the checks below
    // show.
    auto manager = std::make_shared<SessionManager>(SessionLimits{2, 200}, [now] { return now->load(); });
    auto first = manager->CreateSession();
    auto second = manager->CreateSession();
    int code = -1;
    // The third session is refused with an Exception carrying code 35.
    try {
        manager->CreateSession();
    } catch (Exception& e) {
        code = e.getCode();
    }
    EXPECT_EQ(code, 35);

    auto observer = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(first, observer, "HTTP_SESSION", AllEvents);
    *now += 199;
    manager->RemoveExpiredSessions();
    EXPECT_EQ(manager->FindSession(first->GetSessionId()), first);
    *now += 1;
    manager->RemoveExpiredSessions();
    EXPECT_EQ(manager->FindSession(first->GetSessionId()), nullptr);
    ASSERT_EQ(observer->calls().size(), 1u);
    EXPECT_EQ(observer->calls()[0].id, Disconnected);
    EXPECT_NE(manager->CreateSession(), nullptr);
}

TEST(SessionFactory, MakesBothSessionTypesAndRefusesOthers)
{
    EXPECT_NE(createHttpSession(IHttpSession::ServerSession), nullptr);
    EXPECT_NE(createHttpSession(IHttpSession::ClientSession), nullptr);
    int code = -1;
    try {
        // 5 is neither session type, so the factory throws code 33.
        createHttpSession(static_cast<IHttpSession::EHttpSessionType>(5));
    } catch (Exception& e) {
        code = e.getCode();
    }
    EXPECT_EQ(code, 33);
}
