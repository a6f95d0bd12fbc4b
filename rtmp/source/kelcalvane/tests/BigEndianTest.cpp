/*
 * Checks the big-endian integer helpers against byte buffers and files. Writers put the most
 * significant byte first and only measure when given no destination. Buffer readers join bytes
 * across chunk boundaries and throw when the data ends early. File readers return how many bytes
 * they got and do not throw.
 */
#include "ByteBufferTesting.h"
#include "TempDir.h"

#include "rtmp/BigEndian.h"
#include "rtmp/Exception.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace NsKelCalvane;
using NsTest::bufferOf;
using NsTest::contentOf;

TEST(BigEndian, WritersPutTheHighByteFirst)
{
    auto buffer = bufferOf({"..", "..."});
    EXPECT_EQ(writeUInt16(0x1234, buffer), 2u);
    EXPECT_EQ(contentOf(buffer).substr(0, 2), "\x12\x34");
    // The view starts at offset 1, so the four bytes of 0xFFFFFFFE overwrite bytes 1 to 4 across
    // the chunk boundary while 0x12 stays in place.
    EXPECT_EQ(writeUInt32(static_cast<uint32_t>(-2), buffer->view(1, 4)), 4u);
    EXPECT_EQ(contentOf(buffer), std::string("\x12\xFF\xFF\xFF\xFE", 5));
    EXPECT_EQ(writeUInt8(0xAB, buffer), 1u);
    EXPECT_EQ(static_cast<unsigned char>(*buffer->at(0)), 0xABu);

    // An empty destination only measures.
    EXPECT_EQ(writeUInt32(7u, nullptr), 4u);
    EXPECT_EQ(writeUInt16(7, nullptr), 2u);
    EXPECT_EQ(writeUInt8(7, nullptr), 1u);
}

TEST(BigEndian, BufferReadersAcrossChunks)
{
    uint32_t value32 = 0;
    // The value spans three chunks, and 0x80000001 is 2147483649.
    EXPECT_EQ(readUInt32(bufferOf({"\x80", std::string("\x00\x00", 2), "\x01"}), value32), 4u);
    EXPECT_EQ(value32, 2147483649u);

    uint16_t value16 = 0;
    EXPECT_EQ(readUInt16(bufferOf({"\xFF\xFE"}), value16), 2u);
    EXPECT_EQ(value16, 65534u);

    uint8_t value8 = 0;
    EXPECT_EQ(readUInt8(bufferOf({"\x7F"}), value8), 1u);
    EXPECT_EQ(value8, 0x7Fu);

    value16 = 99;
    // A null buffer returns 16 instead of 2 and leaves value16 at 99.
    EXPECT_EQ(readUInt16(std::shared_ptr<IByteBuffer>(), value16), 16u);
    EXPECT_EQ(value16, 99u);

    // Too short: the bytes before the gap are in, then Exception(0).
    value16 = 0;
    // The single available byte is stored as the high byte before the throw, which gives 0xAB00.
    EXPECT_THROW(readUInt16(bufferOf({"\xAB"}), value16), Exception);
    EXPECT_EQ(value16, 0xAB00u);
}

TEST(BigEndian, FileReadersStopAtTheEnd)
{
    NsTest::TempDir temp;
    const std::string path = temp / "short.bin";
    std::ofstream(path, std::ios::binary) << std::string("\x12\x34\xAB\xCD", 4);

    auto file = Platform::FileSystem::CreateFileInstance();
    file->open(path, FileReadBinary);
    uint16_t value16 = 0;
    EXPECT_EQ(readUInt16(file, value16), 2u);
    EXPECT_EQ(value16, 0x1234u);
    uint32_t value32 = 0;
    // Only two bytes remain, so the call returns 2 with them in the high half, 0xABCD0000. The
    // next read returns 0 and leaves no exception.
    EXPECT_EQ(readUInt32(file, value32), 2u);
    EXPECT_EQ(value32, 0xABCD0000u);
    EXPECT_EQ(readUInt32(file, value32), 0u);

    value32 = 5;
    EXPECT_EQ(readUInt32(std::shared_ptr<IFile>(), value32), 0u);
    EXPECT_EQ(value32, 5u);
}
