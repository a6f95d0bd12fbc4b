#pragma once
// The AMF0 readers over bounded bytes. The value reader keeps the reference table and the
// nesting depth of one top-level call (the AMF3 reader it hands marker 0x11 to counts on).

#include "BoundedBytes.h"

#include "rtmp/Amf.h"

#include <memory>
#include <string>

namespace NsKelCalvane::NsAmf {

// Stateless typed readers. Each returns the bytes consumed, or kAmfFailure (after the
// assertion report and its log line) for a wrong marker; a cut-off value throws Exception(0).
unsigned readAmfNumber(const BoundedBytes& in, double& out, bool withMarker);
unsigned readAmfBoolean(const BoundedBytes& in, bool& out, bool withMarker);
unsigned readAmfString(const BoundedBytes& in, std::string& out, bool withMarker);

class Amf0Reader {
public:
    // An empty table is replaced by a new one, which then serves every value this reader reads.
    explicit Amf0Reader(TReferenceTablePtr table);

    // Any supported value from its marker. Never throws: every failure empties `out` and
    // returns kAmfFailure.
    unsigned readValue(const BoundedBytes& in, std::shared_ptr<IPropertyValue>& out);

    // The container and date readers: marker 5 consumes 1 byte and leaves `out` untouched.
    unsigned readObject(const BoundedBytes& in, TAmfObjectPtr& out, bool withMarker);
    unsigned readEcmaArray(const BoundedBytes& in, std::shared_ptr<TEcmaArray>& out, bool withMarker);
    unsigned readStrictArray(const BoundedBytes& in, std::shared_ptr<TStrictArray>& out, bool withMarker);
    static unsigned readDate(const BoundedBytes& in, std::shared_ptr<TDate>& out, bool withMarker);

    const TReferenceTablePtr& table() const { return m_table; }

private:
    class Nesting;

    // Members from `offset` to the end sequence (or the end of the bytes), appended to `out`.
    unsigned readMembers(const BoundedBytes& in, uint32_t offset, TAmfObjectPtr& out, const char* errorText);
    unsigned readValueOrThrow(const BoundedBytes& in, std::shared_ptr<IPropertyValue>& out);

    TReferenceTablePtr m_table;
    unsigned m_depth = 0;
};

} // namespace NsKelCalvane::NsAmf
