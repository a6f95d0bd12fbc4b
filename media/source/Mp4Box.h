#pragma once
// An MP4 box being written: the constructor writes a size of 0 and the type, the destructor
// fills in the size once everything inside the box is written.

#include "platform/RandomAccessStream.h"

#include <cstdint>

class Mp4Box {
public:
    Mp4Box(CRandomAccessStream& stream, const char (&type)[5]);
    // A full box: the type followed by the version byte and 24 bits of flags.
    Mp4Box(CRandomAccessStream& stream, const char (&type)[5], uint8_t version, uint32_t flags);
    Mp4Box(const Mp4Box&) = delete;
    Mp4Box& operator=(const Mp4Box&) = delete;
    ~Mp4Box();

private:
    CRandomAccessStream& m_stream;
    uint32_t m_start;
};

// Seconds since 1904-01-01 UTC, as the creation and modification times of the boxes count.
uint32_t Mp4Now();
