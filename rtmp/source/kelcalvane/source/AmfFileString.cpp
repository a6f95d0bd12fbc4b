// The AMF0 string reader over a file, for the shared objects' persistence files.

#include "AmfReport.h"

#include "rtmp/Amf.h"
#include "rtmp/BigEndian.h"

#include <cstring>
#include <vector>

namespace NsKelCalvane::NsAmf {

namespace {

// Text is read in pieces, so a length field that promises more than the file holds never
// makes the reader allocate more than the file actually gave.
constexpr size_t kReadPiece = 64 * 1024;

} // namespace

unsigned amfDeserialize(const std::shared_ptr<IFile>& in, std::string& out, bool withMarker)
{
    unsigned consumed = 0;
    uint32_t length = 0;
    if (!withMarker) {
        uint16_t shortLength = 0;
        consumed += readUInt16(in, shortLength);
        length = shortLength;
    } else {
        unsigned char marker = 0;
        const bool gotMarker = !in->eof() && in->read(&marker, 1, 1) == 1;
        if (!gotMarker || (marker != 2 && marker != 12)) {
            AMF_ASSERT_FAILED();
            SDK_LOG(NsCommon::LogError,
                    "[amf]: Encountered amf type other than String/LongString type in Amf deserialization");
            return kAmfFailure;
        }
        consumed = 1;
        if (marker == 2) {
            uint16_t shortLength = 0;
            consumed += readUInt16(in, shortLength);
            length = shortLength;
        } else {
            consumed += readUInt32(in, length);
        }
    }
    std::string text;
    std::vector<char> piece;
    uint32_t remaining = length;
    while (remaining > 0) {
        piece.resize(std::min<size_t>(remaining, kReadPiece));
        const size_t got = in->read(piece.data(), 1, piece.size());
        text.append(piece.data(), got);
        remaining -= static_cast<uint32_t>(got);
        if (got < piece.size()) {
            AMF_ASSERT_FAILED();
            break;
        }
    }
    out.assign(text.c_str(), strnlen(text.c_str(), text.size()));
    return consumed + length;
}

} // namespace NsKelCalvane::NsAmf
