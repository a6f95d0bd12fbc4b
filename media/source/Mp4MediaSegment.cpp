// The media segments: one sidx reference covering a moof with one track fragment, then the
// mdat with the samples' bytes in queue order.

#include "Mp4Box.h"
#include "media/Mp4SegmentWriter.h"

#include <algorithm>
#include <vector>

namespace {

// Match the timescale and track ID the initialization segments declare.
constexpr uint32_t kTimescale = 1000;
constexpr uint32_t kTrackId = 1;
// tfhd flag default-base-is-moof: trun's data offset counts from the start of the moof.
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kVideoTrunFlags = 0x000701; // data offset, duration, size and flags per sample
constexpr uint32_t kAudioTrunFlags = 0x000301; // data offset, duration and size per sample
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x00010000;
constexpr uint32_t kStartsWithSap1 = 0x90000000;
// Bytes of the moof and the mdat header besides the trun: moof, mfhd, traf, tfhd, tfdt, mdat.
constexpr uint32_t kFragmentOverhead = 8 + 16 + 8 + 16 + 16 + 8;

struct TrunEntry {
    // Points into the queue, which must outlive the Fragment until writeMdat has copied the data.
    const PackagerSample* sample;
    uint32_t size;
    uint32_t duration;
    uint32_t flags;
};

struct Fragment {
    std::vector<TrunEntry> entries;
    uint32_t trunFlags = 0;
    uint32_t bytesPerEntry = 0;
    uint64_t dataSize = 0;
    uint32_t duration = 0;

    // The trun's 12-byte full-box header, sample count and data offset make 20 bytes, plus 12 or 8
    // per entry.
    uint32_t TrunSize() const { return 20 + bytesPerEntry * static_cast<uint32_t>(entries.size()); }
};

Fragment collect(const PackagerSampleQueue& queue, PackagerSampleKind kind, uint32_t minDuration)
{
    Fragment fragment;
    const bool video = kind == PackagerSampleKind::Video;
    fragment.trunFlags = video ? kVideoTrunFlags : kAudioTrunFlags;
    fragment.bytesPerEntry = video ? 12 : 8;
    for (const PackagerSample& sample : queue) {
        if (sample.kind != kind) {
            continue;
        }
        // A sample with no data counts as 0 bytes, and writeMdat adds nothing for it, so the sizes
        // and the payload agree.
        const auto size = static_cast<uint32_t>(sample.data ? sample.data->UnreadCount() : 0);
        // Durations are raised to minDuration: with 20, a sample of 0 gets 20; audio passes 0, so
        // its durations stand.
        const uint32_t duration = std::max(minDuration, sample.duration);
        const uint32_t flags = sample.keyFrame != 0 ? kSyncSampleFlags : kNonSyncSampleFlags;
        fragment.entries.push_back({&sample, size, duration, flags});
        fragment.dataSize += size;
        fragment.duration += duration;
    }
    return fragment;
}

void writeSidx(CRandomAccessStream& stream, const Fragment& fragment, uint32_t baseTime)
{
    // The single reference covers moof and mdat: the payload, the trun and the fixed 72 bytes.
    const uint64_t referencedSize = fragment.dataSize + fragment.TrunSize() + kFragmentOverhead;
    Mp4Box sidx(stream, "sidx", 0, 0);
    // baseTime as the earliest presentation time, and first_offset 0 because the moof follows the
    // sidx directly.
    stream.PutUInt32BE(kTrackId).PutUInt32BE(kTimescale).PutUInt32BE(baseTime).PutUInt32BE(0);
    stream.PutUInt16BE(0).PutUInt16BE(1);
    stream.PutUInt32BE(static_cast<uint32_t>(referencedSize & 0x7FFFFFFF));
    // 0x90000000 sets starts_with_SAP and SAP type 1.
    stream.PutUInt32BE(fragment.duration).PutUInt32BE(kStartsWithSap1);
}

void writeMoof(CRandomAccessStream& stream, const Fragment& fragment, uint32_t sequenceNumber, uint32_t baseTime)
{
    // Per-entry flags are written only when trun flag 0x400 is set, matching bytesPerEntry 12 for
    // video and 8 for audio.
    const bool withFlags = (fragment.trunFlags & 0x000400) != 0;
    Mp4Box moof(stream, "moof");
    {
        Mp4Box mfhd(stream, "mfhd", 0, 0);
        stream.PutUInt32BE(sequenceNumber);
    }
    Mp4Box traf(stream, "traf");
    {
        Mp4Box tfhd(stream, "tfhd", 0, kDefaultBaseIsMoof);
        stream.PutUInt32BE(kTrackId);
    }
    {
        Mp4Box tfdt(stream, "tfdt", 0, 0);
        stream.PutUInt32BE(baseTime);
    }
    Mp4Box trun(stream, "trun", 0, fragment.trunFlags);
    stream.PutUInt32BE(static_cast<uint32_t>(fragment.entries.size()));
    // Example: three video samples give a trun of 20 + 36 = 56 bytes and an offset of 56 + 72 =
    // 128.
    stream.PutUInt32BE(fragment.TrunSize() + kFragmentOverhead); // from the moof to the mdat payload
    for (const TrunEntry& entry : fragment.entries) {
        stream.PutUInt32BE(entry.duration).PutUInt32BE(entry.size);
        if (withFlags) {
            stream.PutUInt32BE(entry.flags);
        }
    }
}

void writeMdat(CRandomAccessStream& stream, const Fragment& fragment)
{
    Mp4Box mdat(stream, "mdat");
    // Payloads go in entry order, the order of the trun sizes, so each sample lands where the
    // offsets say.
    for (const TrunEntry& entry : fragment.entries) {
        if (entry.sample->data) {
            stream.AppendBuffer(*entry.sample->data);
        }
    }
}

uint32_t writeMediaSegment(const Fragment& fragment, CRandomAccessStream& stream, uint32_t sequenceNumber,
                           uint32_t baseTime)
{
    // sidx comes first, followed by the moof and mdat that its referenced size covers; the return
    // value is the summed duration in milliseconds.
    writeSidx(stream, fragment, baseTime);
    writeMoof(stream, fragment, sequenceNumber, baseTime);
    writeMdat(stream, fragment);
    return fragment.duration;
}

} // namespace

uint32_t WriteVideoMediaSegment(const PackagerSampleQueue& queue, CRandomAccessStream& stream, uint32_t sequenceNumber,
                                uint32_t baseTime, uint32_t minDuration)
{
    return writeMediaSegment(collect(queue, PackagerSampleKind::Video, minDuration), stream, sequenceNumber,
                             baseTime);
}

uint32_t WriteAudioMediaSegment(const PackagerSampleQueue& queue, CRandomAccessStream& stream, uint32_t sequenceNumber,
                                uint32_t baseTime)
{
    return writeMediaSegment(collect(queue, PackagerSampleKind::Audio, 0), stream, sequenceNumber, baseTime);
}
