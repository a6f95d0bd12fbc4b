/*
 * Maps each sample format to its size in bytes and to the value of a full-scale positive sample,
 * with the floating formats normalised to 1.
 */
#include "media/SampleFormat.h"

uint32_t BytesPerSample(SampleFormat format)
{
    switch (format) {
    case SampleFormat::Int8:
        return 1;
    case SampleFormat::Int16:
        return 2;
    case SampleFormat::Int32:
    case SampleFormat::Float:
        return 4;
    case SampleFormat::Double:
        return 8;
    }
    // A value outside the enumeration falls through to 0.
    return 0;
}

double FullScaleOf(SampleFormat format)
{
    switch (format) {
    case SampleFormat::Int8:
        return 127.0;
    case SampleFormat::Int16:
        return 32767.0;
    case SampleFormat::Int32:
        return 2147483647.0;
    case SampleFormat::Float:
    case SampleFormat::Double:
        return 1.0;
    }
    return 0.0;
}
