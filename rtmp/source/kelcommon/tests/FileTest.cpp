/*
 * Tests the platform file object made by CreateFileInstance. Opening a missing file to read logs
 * an error and throws an Exception with code 22. A binary write and read round trip covers printf,
 * puts, tell, seek and reopening. Operations on a file that was never opened return 0 or -1 and
 * log assertion records.
 */
#include "CapturingLogger.h"
#include "TempDir.h"

#include "rtmp/Exception.h"
#include "rtmp/File.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <fstream>

TEST(File, MissingFileIsLoggedAndThrows22)
{
    NsTest::TempDir temp;
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto file = Platform::FileSystem::CreateFileInstance();
    const std::string path = temp / "missing.bin";
    int code = -1;
    try {
        file->open(path, FileRead);
    } catch (Exception& e) {
        code = e.getCode();
    }
    // The code carried by the Exception thrown for a missing file is 22.
    EXPECT_EQ(code, 22);
    ASSERT_EQ(logger->count(), 1u);
    EXPECT_EQ(logger->records()[0].text, "File does not exist : " + path);
    EXPECT_EQ(logger->records()[0].level, NsCommon::LogError);
    EXPECT_TRUE(file->eof()); // still closed
}

TEST(File, BinaryRoundTripAndFormattedWrites)
{
    NsTest::TempDir temp;
    const std::string path = temp / "data.bin";
    auto file = Platform::FileSystem::CreateFileInstance();
    file->open(path, FileWriteBinary);
    const char bytes[] = {'\x00', '\x01', '\xFF', 'A'};
    // Item size 1 makes the return value, the count of whole items written, equal to the byte
    // count.
    EXPECT_EQ(file->write(bytes, 1, sizeof bytes), sizeof bytes);
    // The return value is the number of characters written: "42|" is 3.
    EXPECT_EQ(file->printf("%d|", 42), 3);
    file->puts("tail");
    // 4 raw bytes, then 3 from printf, then 4 from "tail" gives 11, so puts adds no newline.
    EXPECT_EQ(file->tell(), 11);
    file->close();
    file->close(); // nothing the second time

    file->open(path, static_cast<EFileOpenMode>(6)); // unknown modes read
    // Not null-terminated, so the string is built with an explicit length.
    char back[11] = {};
    EXPECT_EQ(file->read(back, 1, sizeof back), sizeof back);
    EXPECT_EQ(std::string(back, sizeof back), std::string(bytes, sizeof bytes) + "42|tail");
    char more = 0;
    // A read past the end returns 0 items and sets eof.
    EXPECT_EQ(file->read(&more, 1, 1), 0u);
    EXPECT_TRUE(file->eof());
    // Origin 0 counts from the start here, so tell reports the offset 1.
    file->seek(1, 0);
    EXPECT_EQ(file->tell(), 1);

    // Opening again replaces the stream (the earlier one is closed, not leaked).
    file->open(path, FileAppendUpdate);
    EXPECT_EQ(file->write("!", 1, 1), 1u);
}

TEST(File, ClosedFileOperationsReport)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto file = Platform::FileSystem::CreateFileInstance();
    char buffer[4];
    EXPECT_EQ(file->read(buffer, 1, 4), 0u);
    EXPECT_EQ(file->write(buffer, 1, 4), 0u);
    EXPECT_EQ(file->tell(), -1);
    EXPECT_EQ(file->printf("x"), 0);
    file->puts("x");
    file->flush();
    file->seek(0, 0);
    // Seven calls on the closed file produce five records, so not every one of them reports.
    EXPECT_EQ(logger->count(), 5u);

    std::shared_ptr<IInterface> answer;
    file->queryInterface(answer, IID_IFile);
    // Querying IID_IFile returns the same object the factory gave.
    EXPECT_EQ(std::dynamic_pointer_cast<IFile>(answer), file);
}
