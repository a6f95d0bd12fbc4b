// The stream sink table: adds, removals and lookups across its in-place entries and its block.

#include "StreamSinks.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

class NamedSink final : public IMessageSink {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void PushMessage(std::shared_ptr<IMessage>) override {}
};

} // namespace

TEST(StreamSinks, AgreesWithAMapThroughAddsAndRemovals)
{
    // Operations: positive adds the stream, negative removes it; enough streams to spill over
    // the in-place entries, removals from both storages and of the last in-place entry.
    const std::vector<int> operations = {1, 5, 2, 3, 4, 6, 7, 1, -3, -6, 8, -1, -8, -9, 9, -4, -5, -2, -7, -9, 10};
    StreamSinks table;
    std::map<int32_t, std::shared_ptr<IMessageSink>> expected;
    std::vector<std::shared_ptr<IMessageSink>> keptAlive;
    for (const int operation : operations) {
        SCOPED_TRACE(operation);
        if (operation >= 0) {
            auto sink = std::make_shared<NamedSink>();
            keptAlive.push_back(sink);
            const bool fresh = expected.count(operation) == 0;
            EXPECT_EQ(table.add(operation, sink), fresh);
            if (fresh) {
                expected[operation] = sink;
            }
        } else {
            EXPECT_EQ(table.remove(-operation), expected.erase(-operation) == 1);
        }
        for (int32_t id = 0; id <= 10; ++id) {
            const auto found = expected.find(id);
            EXPECT_EQ(table.find(id), found == expected.end() ? nullptr : found->second) << "stream " << id;
        }
    }
}

TEST(StreamSinks, ASinkThatIsGoneIsNotFoundButStillHoldsItsStream)
{
    StreamSinks table;
    auto sink = std::make_shared<NamedSink>();
    ASSERT_TRUE(table.add(1, sink));
    sink.reset();
    EXPECT_EQ(table.find(1), nullptr);
    EXPECT_FALSE(table.add(1, std::make_shared<NamedSink>()));
    EXPECT_TRUE(table.remove(1));
    EXPECT_FALSE(table.remove(1));
}
