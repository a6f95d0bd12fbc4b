#pragma once
// A thin file object over one C standard I/O stream.

#include "Interface.h"

#include <cstddef>
#include <string>

enum EFileOpenMode : int32_t {
    FileRead = 0,          // "r"
    FileReadBinary = 1,    // "rb"
    FileWrite = 2,         // "w"
    FileWriteBinary = 3,   // "wb"
    FileAppend = 4,        // "a"
    FileAppendUpdate = 5,  // "ab+"
};

class IFile : public IInterface {
public:
    // Opens `path` (any unknown mode reads as text). Failure logs "File does not exist : %s"
    // and throws Exception(22). A stream already open is closed first.
    virtual void open(std::string path, EFileOpenMode mode) = 0;
    virtual void close() = 0;
    virtual void flush() = 0;
    virtual size_t read(void* buffer, size_t size, size_t count) = 0;
    virtual size_t write(const void* data, size_t size, size_t count) = 0;
    virtual void puts(std::string text) = 0;
    virtual int printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual bool eof() = 0;
    virtual void seek(int offset, int origin) = 0;
    virtual long tell() = 0;
};
