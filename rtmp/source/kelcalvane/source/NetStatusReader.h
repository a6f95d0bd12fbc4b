#pragma once
// Status records from the AMF objects of a connect reply or an "onStatus" command.

#include "rtmp/Amf.h"
#include "rtmp/NetConnection.h"

namespace NsKelCalvane {

// Copies "code", "level", "description", "objectEncoding" and the "application" object's
// "error" and "message" (and with `withEx` the "ex" object's "code" and "redirect") member
// by member in wire order, so a later duplicate wins. Other members are ignored.
void readStatusMembers(const NsAmf::TAmfObject& information, bool withEx, NetStatusInfo& info);

// The text of the first member named `key`, or empty.
std::string firstMemberText(const NsAmf::TAmfObject& object, const char* key);

// One AMF object (or Null, which reads as no members) from the start of `buffer`: the bytes
// used, or NsAmf::kAmfFailure. Never throws for bad data.
unsigned readStatusObject(const std::shared_ptr<IByteBuffer>& buffer, NsAmf::TAmfObjectPtr& object);

} // namespace NsKelCalvane
