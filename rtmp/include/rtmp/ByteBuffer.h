#pragma once
// The SDK's byte container: an ordered list of separately allocated chunks, and windows on it.

#include "Interface.h"

#include <memory>

class IByteBuffer : public IInterface {
public:
    // A root buffer. size 0: no chunk, `data` is ignored (and stays the caller's). Otherwise one
    // chunk over `data`, which the buffer takes over (malloc block); a null `data` gets a fresh
    // uninitialised block. Throws "Out of Memory".
    static std::shared_ptr<IByteBuffer> Create(unsigned size, char* data);

    virtual unsigned getSize() = 0;
    virtual const char* at(unsigned offset) const = 0;
    virtual char* at(unsigned offset) = 0;
    virtual unsigned getChunkCount() = 0;
    virtual unsigned getChunk(unsigned index, char*& data, unsigned& length) = 0;
    virtual void appendChunk(char* data, unsigned length) = 0;
    virtual void append(std::shared_ptr<IByteBuffer> other) = 0;
    virtual void consume(unsigned count) = 0;
    virtual void fill(char value, unsigned count) = 0;
    // All unread bytes as one malloc block for the caller to free; null without chunks.
    virtual char* detach() = 0;
    virtual void write(const char* data, unsigned length) = 0;
    virtual void copy(std::shared_ptr<IByteBuffer> source, unsigned length) = 0;
    virtual bool equals(std::shared_ptr<IByteBuffer> other) = 0;
    virtual void read(char* destination, unsigned length) = 0;
    // A window that shares ownership of this buffer; length 0xFFFFFFFF reaches to the end.
    virtual std::shared_ptr<IByteBuffer> view(unsigned offset, unsigned length) = 0;
    virtual bool isRoot() = 0;
};

class IByteBufferInternal : public IInterface {
public:
    virtual void writeAt(unsigned offset, const char* data, unsigned length) = 0;
    virtual void copyAt(unsigned offset, std::shared_ptr<IByteBuffer> source, unsigned length) = 0;
    virtual void readAt(unsigned offset, char* destination, unsigned length) = 0;
};

inline constexpr unsigned kWholeBuffer = 0xFFFFFFFFu;
