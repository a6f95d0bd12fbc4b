/*
 * Tests the SDK logging macro and text helpers. SDK_LOG checks the level before evaluating its
 * arguments, a multi-logger set with setLogger receives records (with an empty tag) instead of the
 * plain logger, assertFailed formats the file and line, and long texts are cut short. The test
 * also covers toString and the case-insensitive compareNoCase.
 */
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Keeps the level, tag and text of each record and ignores the file and line.
class TaggedLogger : public NsCommon::IMultiLogger {
public:
    void log(NsCommon::LogLevel level, const char*, int, const std::string& tag, const char* text) override
    {
        lines.push_back({level, tag, text});
    }
    struct Line {
        NsCommon::LogLevel level;
        std::string tag;
        std::string text;
    };
    std::vector<Line> lines;
};

// Counts calls of counted(), so a test can tell whether SDK_LOG evaluated its arguments.
int evaluations = 0;
int counted()
{
    return ++evaluations;
}

} // namespace

TEST(SdkLogging, LevelGateDecidesBeforeAnythingIsEvaluated)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    evaluations = 0;
    // LogTrace is below the LogAssert gate, so counted() is never called and evaluations stays 0.
    SDK_LOG(NsCommon::LogTrace, "trace %d", counted());
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(logger->count(), 0u);

    // This passes the gate, so counted() runs once and the text ends in 1.
    SDK_LOG(NsCommon::LogError, "[Channel]: failed %d", counted());
    ASSERT_EQ(logger->count(), 1u);
    EXPECT_EQ(logger->records()[0].text, "[Channel]: failed 1");
    EXPECT_EQ(logger->records()[0].level, NsCommon::LogError);

    // With LogDetail all four lines pass, so the count becomes 1 + 4 = 5.
    NsCommon::LoggerCfg::setLogLevel(NsCommon::LogDetail);
    for (auto level : {NsCommon::LogError, NsCommon::LogAssert, NsCommon::LogTrace, NsCommon::LogDetail}) {
        SDK_LOG(level, "line");
    }
    EXPECT_EQ(logger->count(), 5u);
}

TEST(SdkLogging, MultiLoggerWinsWithAnEmptyTag)
{
    NsTest::ScopedLogger plain(NsCommon::LogAssert);
    auto multi = std::make_shared<TaggedLogger>();
    // The cast selects the IMultiLogger overload of setLogger.
    NsCommon::setLogger(std::static_pointer_cast<NsCommon::IMultiLogger>(multi));
    SDK_LOG(NsCommon::LogError, "to the multi-logger");
    // Unset again before the checks, so the multi-logger receives no further records.
    NsCommon::setLogger(std::shared_ptr<NsCommon::IMultiLogger>());

    ASSERT_EQ(multi->lines.size(), 1u);
    EXPECT_EQ(multi->lines[0].tag, "");
    EXPECT_EQ(multi->lines[0].text, "to the multi-logger");
    // The multi-logger took the record, so the plain capturing logger got none.
    EXPECT_EQ(plain->count(), 0u);
}

TEST(SdkLogging, AssertionsAndLongTexts)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    NsCommon::assertFailed("some/file.cpp", 42);
    ASSERT_EQ(logger->count(), 1u);
    const auto record = logger->records()[0];
    EXPECT_EQ(record.level, NsCommon::LogAssert);
    EXPECT_EQ(record.file, "some/file.cpp");
    EXPECT_EQ(record.line, 42);
    EXPECT_EQ(record.text, "Assert failed in file: some/file.cpp line: 42");

    // A peer's text can be long: it is cut to the buffer, never fatal.
    const std::string longText(5000, 'x');
    SDK_LOG(NsCommon::LogError, "%s", longText.c_str());
    // 5000 characters come out as exactly 2047, and the call does not fail.
    EXPECT_EQ(logger->records()[1].text, std::string(2047, 'x'));
}

TEST(SdkLogging, NoLoggerMeansNoOutput)
{
    NsTest::ScopedLogger logger(NsCommon::LogDetail);
    // An empty ILogger pointer removes the logger, so records are dropped even at LogDetail.
    NsCommon::setLogger(std::shared_ptr<NsCommon::ILogger>());
    SDK_LOG(NsCommon::LogError, "dropped");
    EXPECT_EQ(logger->count(), 0u);
}

TEST(TextHelpers, ToStringAndCompareNoCase)
{
    EXPECT_EQ(toString(-5), "-5");
    // UINT_MAX is printed as unsigned, not as -1.
    EXPECT_EQ(toString(UINT_MAX), "4294967295");
    // A char gives the character itself, not its numeric code.
    EXPECT_EQ(toString('q'), "q");

    EXPECT_EQ(compareNoCase("Content-Length", "content-length"), 0);
    // Ignoring case, "conTent" is a prefix of "content-length", so the shorter string sorts first.
    EXPECT_LT(compareNoCase("conTent", "content-length"), 0);
    EXPECT_GT(compareNoCase("content-length", "CONTENT"), 0);
    EXPECT_LT(compareNoCase("a", "b"), 0);
    // Bytes above 0x7F compare as unsigned and are left as they are.
    EXPECT_LT(compareNoCase("z", "\xC3\xA9"), 0);
    EXPECT_EQ(compareNoCase("\xC3\xA9", "\xC3\xA9"), 0);
}
