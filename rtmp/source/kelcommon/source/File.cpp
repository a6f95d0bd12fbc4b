/*
 * Wraps a C stdio stream behind IFile; CreateFileInstance is the only way to obtain one. open
 * closes any stream it already holds before opening the new one, and the destructor closes
 * whatever is still open. Reads, writes and tell raise an assertion and return a neutral value
 * when no stream is open, while flush and seek just do nothing.
 */
#include "rtmp/File.h"

#include "rtmp/Exception.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char* modeText(EFileOpenMode mode)
{
    // "e": close-on-exec, so worker processes started later do not inherit the stream.
    switch (mode) {
    // FileRead and any unlisted mode fall through to read-only text.
    case FileReadBinary: return "rbe";
    case FileWrite: return "we";
    case FileWriteBinary: return "wbe";
    case FileAppend: return "ae";
    case FileAppendUpdate: return "ab+e";
    case FileRead:
    default: return "re";
    }
}

class File final : public IFile, public std::enable_shared_from_this<File> {
public:
    ~File() override { close(); }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IFile, IID_IFile>>(result, id, this);
    }

    void open(std::string path, EFileOpenMode mode) override
    {
        // Closing first lets one instance be reopened without leaking the earlier stream.
        close();
        m_stream = std::fopen(path.c_str(), modeText(mode));
        // Every fopen failure, including permission errors, is reported as kErrorNotFound. The
        // path is escaped before logging.
        if (m_stream == nullptr) {
            SDK_LOG(NsCommon::LogError, "File does not exist : %s", NsCommon::logText(path).c_str());
            throw Exception(NsCommon::kErrorNotFound);
        }
    }

    void close() override
    {
        if (m_stream != nullptr) {
            std::fclose(m_stream);
            m_stream = nullptr;
        }
    }

    void flush() override
    {
        if (m_stream != nullptr) {
            std::fflush(m_stream);
        }
    }

    size_t read(void* buffer, size_t size, size_t count) override
    {
        if (!requireOpen()) {
            return 0;
        }
        // The return value counts whole items of `size` bytes, not bytes.
        return std::fread(buffer, size, count, m_stream);
    }

    size_t write(const void* data, size_t size, size_t count) override
    {
        if (!requireOpen()) {
            return 0;
        }
        return std::fwrite(data, size, count, m_stream);
    }

    void puts(std::string text) override
    {
        if (requireOpen()) {
            std::fputs(text.c_str(), m_stream);
        }
    }

    int printf(const char* format, ...) override
    {
        if (!requireOpen()) {
            return 0;
        }
        va_list args;
        va_start(args, format);
        const int result = std::vfprintf(m_stream, format, args);
        va_end(args);
        return result;
    }

    // A closed file reports end of file, so read loops that test eof stop.
    bool eof() override { return m_stream == nullptr || std::feof(m_stream) != 0; }

    void seek(int offset, int origin) override
    {
        if (m_stream != nullptr) {
            // The fseek result is discarded, and on a closed file this is silently a no-op.
            std::fseek(m_stream, offset, origin);
        }
    }

    long tell() override
    {
        if (!requireOpen()) {
            // -1 is the same failure value ftell itself uses.
            return -1;
        }
        return std::ftell(m_stream);
    }

private:
    bool requireOpen()
    {
        if (m_stream == nullptr) {
            SDK_ASSERT_FAILED();
            return false;
        }
        return true;
    }

    FILE* m_stream = nullptr;
};

} // namespace

std::shared_ptr<IFile> Platform::FileSystem::CreateFileInstance()
{
    return std::make_shared<File>();
}
