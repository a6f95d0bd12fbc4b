// The control server on its own, with curl as the client: what it logs of a request whose
// handler fails.

#include "supervisor/ControlServer.h"

#include "Curl.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace NsTest;
using namespace NsSupervisor;

namespace {

TEST(ControlServerTest, AFailedRequestIsAnsweredAndLoggedWithoutItsQuery)
{
    ScopedLogCapture log(0);
    CControlServer server(0, {"localhost", "127.0.0.1"}, [](const ControlRequest&) -> ControlResponse {
        throw std::runtime_error("the handler gave up");
    });
    ASSERT_TRUE(server.IsListening());
    std::thread serving([&server] { server.Serve(); });
    const CurlAnswer answer =
        Curl(testing::TempDir(), {"http://127.0.0.1:" + std::to_string(server.GetPort()) +
                                  "/LaunchRepackager?rtmp-url=rtmp://host/app&ticket=TopSecretTicket"});
    server.Stop();
    serving.join();

    EXPECT_EQ(answer.status, 500);
    bool logged = false;
    for (const auto& record : log->records()) {
        EXPECT_EQ(record.message.find("TopSecretTicket"), std::string::npos) << record.message;
        logged |= record.message.find("LaunchRepackager") != std::string::npos &&
                  record.message.find("the handler gave up") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

} // namespace
