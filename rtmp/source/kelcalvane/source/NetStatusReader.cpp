/*
 * Turns AMF status objects, from a connect reply or an "onStatus" command, into NetStatusInfo
 * records. readStatusObject decodes one object from a byte buffer and maps empty input and thrown
 * Exceptions to kAmfFailure. readStatusMembers then walks the decoded members, going one level
 * into the nested "application" and "ex" objects through objectMembers; that helper yields null
 * for values that do not hold an object, so such members are skipped. firstMemberText picks out a
 * single text member by name.
 */
#include "NetStatusReader.h"

namespace NsKelCalvane {

using NsAmf::TAmfObject;
using NsAmf::TAmfObjectPtr;

namespace {

// The members of a value that holds an AMF object; null for any other value.
const TAmfObject* objectMembers(const std::shared_ptr<IPropertyValue>& value)
{
    // The cast yields null for a null value and for any other property type; a held but null
    // object pointer also gives null.
    auto held = std::dynamic_pointer_cast<PropertyValue<TAmfObjectPtr>>(value);
    return held && held->value() ? held->value().get() : nullptr;
}

} // namespace

void readStatusMembers(const TAmfObject& information, bool withEx, NetStatusInfo& info)
{
    for (const auto& [name, value] : information) {
        if (name == "code") {
            info.code = getValue<std::string>(value);
        } else if (name == "level") {
            info.level = getValue<std::string>(value);
        } else if (name == "description") {
            info.description = getValue<std::string>(value);
        } else if (name == "objectEncoding") {
            info.objectEncoding = getIntValue(value);
        } else if (name == "application") {
            if (const TAmfObject* application = objectMembers(value)) {
                for (const auto& [key, member] : *application) {
                    if (key == "error") {
                        info.applicationError = getValue<std::string>(member);
                    } else if (key == "message") {
                        info.applicationMessage = getValue<std::string>(member);
                    }
                }
            }
        } else if (name == "ex" && withEx) {
            if (const TAmfObject* ex = objectMembers(value)) {
                for (const auto& [key, member] : *ex) {
                    if (key == "code") {
                        info.exCode = getIntValue(member);
                    } else if (key == "redirect") {
                        info.exRedirect = getValue<std::string>(member);
                    }
                }
            }
        }
    }
}

std::string firstMemberText(const TAmfObject& object, const char* key)
{
    for (const auto& [name, value] : object) {
        if (name == key) {
            return getValue<std::string>(value);
        }
    }
    // An empty object, or one with no member named `key`, gives an empty string, so a present
    // empty member cannot be told from a missing one.
    return {};
}

unsigned readStatusObject(const std::shared_ptr<IByteBuffer>& buffer, TAmfObjectPtr& object)
{
    // Null or empty buffers fail before the deserializer is reached.
    if (!buffer || buffer->getSize() == 0) {
        return NsAmf::kAmfFailure;
    }
    try {
        return NsAmf::amfDeserialize(buffer, object, true);
    } catch (const Exception&) {
        return NsAmf::kAmfFailure;
    }
}

} // namespace NsKelCalvane
