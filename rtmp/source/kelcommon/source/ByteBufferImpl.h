#pragma once
// The root byte buffer and the window on it.

#include "rtmp/ByteBuffer.h"

#include <memory>
#include <vector>

class ByteBuffer final : public IByteBuffer,
                         public IByteBufferInternal,
                         public std::enable_shared_from_this<ByteBuffer> {
public:
    // One chunk: a malloc block it owns, its size and how much of its front is consumed.
    struct ContigousBuffer {
        char* data = nullptr;
        unsigned size = 0;
        unsigned readOffset = 0;

        ContigousBuffer(char* d, unsigned s) : data(d), size(s) {}
        ~ContigousBuffer();
        ContigousBuffer(const ContigousBuffer&) = delete;
        ContigousBuffer& operator=(const ContigousBuffer&) = delete;
        ContigousBuffer(ContigousBuffer&& other) noexcept;
        ContigousBuffer& operator=(ContigousBuffer&& other) noexcept;

        unsigned unread() const { return size - readOffset; }
        char* begin() const { return data + readOffset; }
    };

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    unsigned getSize() override;
    const char* at(unsigned offset) const override;
    char* at(unsigned offset) override;
    unsigned getChunkCount() override;
    unsigned getChunk(unsigned index, char*& data, unsigned& length) override;
    void appendChunk(char* data, unsigned length) override;
    void append(std::shared_ptr<IByteBuffer> other) override;
    void consume(unsigned count) override;
    void fill(char value, unsigned count) override;
    char* detach() override;
    void write(const char* data, unsigned length) override;
    void copy(std::shared_ptr<IByteBuffer> source, unsigned length) override;
    bool equals(std::shared_ptr<IByteBuffer> other) override;
    void read(char* destination, unsigned length) override;
    std::shared_ptr<IByteBuffer> view(unsigned offset, unsigned length) override;
    bool isRoot() override { return true; }

    void writeAt(unsigned offset, const char* data, unsigned length) override;
    void copyAt(unsigned offset, std::shared_ptr<IByteBuffer> source, unsigned length) override;
    void readAt(unsigned offset, char* destination, unsigned length) override;

private:
    // Index of the chunk that holds logical `offset`, and the offset within its unread bytes.
    bool locate(unsigned offset, size_t& chunk, unsigned& within) const;
    template <class CopyPiece>
    void walkRange(unsigned offset, unsigned length, CopyPiece&& copyPiece);

    // Held in place: a buffer of one chunk costs one block for the list, none per chunk.
    std::vector<ContigousBuffer> m_chunks;
};

class ByteBufferView final : public IByteBuffer,
                             public IByteBufferInternal,
                             public std::enable_shared_from_this<ByteBufferView> {
public:
    // A window (offset, length) on `parent`; a view of a view is re-rooted on the root.
    ByteBufferView(const std::shared_ptr<IByteBuffer>& parent, unsigned offset, unsigned length);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    unsigned getSize() override { return m_length; }
    const char* at(unsigned offset) const override;
    char* at(unsigned offset) override;
    unsigned getChunkCount() override;
    unsigned getChunk(unsigned index, char*& data, unsigned& length) override;
    void appendChunk(char* data, unsigned length) override;
    void append(std::shared_ptr<IByteBuffer> other) override;
    void consume(unsigned count) override;
    void fill(char value, unsigned count) override;
    char* detach() override;
    void write(const char* data, unsigned length) override;
    void copy(std::shared_ptr<IByteBuffer> source, unsigned length) override;
    bool equals(std::shared_ptr<IByteBuffer> other) override;
    void read(char* destination, unsigned length) override;
    std::shared_ptr<IByteBuffer> view(unsigned offset, unsigned length) override;
    bool isRoot() override { return false; }

    void writeAt(unsigned offset, const char* data, unsigned length) override;
    void copyAt(unsigned offset, std::shared_ptr<IByteBuffer> source, unsigned length) override;
    void readAt(unsigned offset, char* destination, unsigned length) override;

    const std::shared_ptr<IByteBuffer>& root() const { return m_root; }
    unsigned rootOffset() const { return m_offset; }

private:
    std::shared_ptr<IByteBufferInternal> rootInternal();
    // The root chunk that holds the view's first byte, and the bytes of it before the view.
    bool firstChunk(unsigned& index, unsigned& skip);

    std::shared_ptr<IByteBuffer> m_root;
    unsigned m_offset = 0;
    unsigned m_length = 0;
};
