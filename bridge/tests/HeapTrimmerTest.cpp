// The heap trimmer: the first release is trimmed at once, later ones together once the interval
// since the last trim is up, never sooner.

#include "bridge/HeapTrimmer.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace NsBridge;
using NsTest::eventually;

TEST(HeapTrimmer, ReleasesWithinTheIntervalAreTrimmedTogetherWhenItIsUp)
{
    constexpr auto kInterval = std::chrono::milliseconds(200);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> trims;
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return trims.size();
    };
    CHeapTrimmer trimmer(kInterval, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        trims.push_back(std::chrono::steady_clock::now());
    });
    trimmer.Released();
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    for (int i = 0; i < 5; ++i) {
        trimmer.Released();
    }
    ASSERT_TRUE(eventually([&] { return count() == 2; })) << "what was freed after a trim goes back later";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(trims[1] - trims[0], kInterval);
}
