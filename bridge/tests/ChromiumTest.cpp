// A real browser: headless Chromium opens a WebSocket to the worker from a local page, sends
// "echo" and "info", and writes what came back into the page, read back through the remote
// debugging protocol.

#include "WorkerHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace NsBridgeTest;

namespace {

// The page reads the worker's port from the URL fragment and sends both requests once the socket
// opens. Only after the second reply does it write "RESULT " and the two replies joined by " | ",
// then close; a socket error writes "ERROR" instead.
constexpr const char* kPage = R"(<!DOCTYPE html><html><body><pre id="out">waiting</pre><script>
const out = document.getElementById('out');
const got = [];
const ws = new WebSocket('ws://127.0.0.1:' + location.hash.substring(1) + '/');
ws.onopen = () => {
  ws.send('{"type":"WSFunc","method":"echo","from":"page"}');
  ws.send('{"type":"WSFunc","method":"info"}');
};
ws.onmessage = (e) => {
  got.push(e.data);
  if (got.length == 2) { out.textContent = 'RESULT ' + got.join(' | '); ws.close(); }
};
ws.onerror = () => { out.textContent = 'ERROR'; };
</script></body></html>
)";

std::string runChromium(const std::string& folder, uint16_t port)
{
    // CHROMIUM_PAGE_SCRIPT joins the adjacent literals at compile time. Because the profile folder
    // sits inside the run folder, removing that folder later removes the profile too, and timeout
    // stops the browser after 120 seconds.
    const std::string command = "timeout 120 /usr/bin/python3 " CHROMIUM_PAGE_SCRIPT " 'file://" + folder +
                                "/page.html#" + std::to_string(port) + "' " + folder + "/profile";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t count = 0;
        // This reads the script's output until end of file. If popen fails, the output stays empty
        // and the test's expectations fail with an empty page.
        while ((count = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            output.append(chunk, count);
        }
        ::pclose(pipe);
    }
    return output;
}

TEST(ChromiumTest, APageEchoesAndAsksForInfo)
{
    WorkerHarness harness;
    ASSERT_TRUE(harness.Start());
    ASSERT_TRUE(harness.WaitUntilReady());
    harness.HandOverContinuously();
    const std::string folder = MakeRunFolder();
    std::ofstream(folder + "/page.html") << kPage;
    // For a port of 8080 the URL ends in "page.html#8080", and location.hash.substring(1) gives
    // "8080".
    const std::string page = runChromium(folder, harness.GetBrowserPort());
    std::filesystem::remove_all(folder);
    // The echo comes back with its keys in sorted order. The "info" reply is matched only by how
    // it begins here and by its end below.
    EXPECT_NE(page.find(R"(RESULT {"from":"page","method":"echo","type":"WSFunc"} | {"connected":false,)"),
              std::string::npos)
        << page;
    // The value 47 for "wsUp" is the byte length of the echo text the page sends, so the counters
    // in this reply do not yet include the 33 bytes of the "info" request itself.
    EXPECT_NE(page.find(R"("type":"WSFunc","wsDown":80,"wsUp":47})"), std::string::npos) << page;
}

} // namespace
