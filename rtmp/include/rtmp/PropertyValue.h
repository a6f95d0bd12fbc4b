#pragma once
// Typed, immutable property values and the property sheets that map ids to them, with the
// accessors that every SDK layer reads and writes sheets through. The accessors never throw:
// a failed check is reported through NsCommon::assertFailed and yields a default.

#include "Interface.h"
#include "Logger.h"
#include "PropertyId.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class IPropertyValue;

namespace NsKelCommon::NsAmf {
struct TDate;
class TEcmaArray;
class TStrictArray;
// An AMF object: its (name, value) members in wire order, held through a shared pointer.
using TAmfMember = std::pair<std::string, std::shared_ptr<IPropertyValue>>;
using TAmfObject = std::vector<TAmfMember>;
} // namespace NsKelCommon::NsAmf

enum EPropertyType : int32_t {
    TypeOther = 0,
    TypeBool = 1,
    TypeInt = 2,
    TypeDouble = 3,
    TypeFloat = 5,
    TypeShort = 6,
    TypeChar = 7,
    TypeString = 8,
    TypeEcmaArray = 9,
    TypeStrictArray = 10,
    TypeDate = 11,
};

template <class T>
EPropertyType getType(T)
{
    return TypeOther;
}
template <> inline EPropertyType getType<bool>(bool) { return TypeBool; }
template <> inline EPropertyType getType<int>(int) { return TypeInt; }
template <> inline EPropertyType getType<double>(double) { return TypeDouble; }
template <> inline EPropertyType getType<float>(float) { return TypeFloat; }
template <> inline EPropertyType getType<short>(short) { return TypeShort; }
template <> inline EPropertyType getType<char>(char) { return TypeChar; }
template <> inline EPropertyType getType<std::string>(std::string) { return TypeString; }
template <>
inline EPropertyType getType<std::shared_ptr<NsKelCommon::NsAmf::TEcmaArray>>(std::shared_ptr<NsKelCommon::NsAmf::TEcmaArray>)
{
    return TypeEcmaArray;
}
template <>
inline EPropertyType getType<std::shared_ptr<NsKelCommon::NsAmf::TStrictArray>>(std::shared_ptr<NsKelCommon::NsAmf::TStrictArray>)
{
    return TypeStrictArray;
}
template <>
inline EPropertyType getType<std::shared_ptr<NsKelCommon::NsAmf::TDate>>(std::shared_ptr<NsKelCommon::NsAmf::TDate>)
{
    return TypeDate;
}

class IPropertyValue : public IInterface {
public:
    virtual EPropertyType getType() = 0;
    // The held value as a 32-bit integer when it is one (int, unsigned int or a 32-bit
    // enumeration); false for every other held type. Lets the converting reads check the kind
    // instead of reinterpreting another type.
    virtual bool heldInt32(int32_t& out) const = 0;
};

template <class T>
class PropertyValue final : public IPropertyValue, public std::enable_shared_from_this<PropertyValue<T>> {
public:
    explicit PropertyValue(T value) : m_value(std::move(value)) {}

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IPropertyValue, IID_IPropertyValue>>(result, id, this);
    }

    EPropertyType getType() override { return ::getType<T>(m_value); }

    bool heldInt32(int32_t& out) const override
    {
        if constexpr ((std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == 4 &&
                      !std::is_same_v<T, bool>) {
            out = static_cast<int32_t>(m_value);
            return true;
        } else {
            return false;
        }
    }

    const T& value() const { return m_value; }

private:
    const T m_value;
};

template <class T>
std::shared_ptr<PropertyValue<T>> makePropertyValue(T value)
{
    return std::make_shared<PropertyValue<T>>(std::move(value));
}

class IPropertySheet : public IInterface {
public:
    virtual void get(std::shared_ptr<IPropertyValue>& result, EPropertyId id) = 0;
    virtual void set(EPropertyId id, std::shared_ptr<IPropertyValue> value) = 0;
};

// A new, empty sheet. Throws "Out of Memory".
std::shared_ptr<IPropertySheet> createPropertySheet();

namespace NsCommon::NsPropertyChecks {
// The fixed places that the accessors' checks report.
inline constexpr const char* kFile = "PropertyValue.h";
inline constexpr int kExactKind = 131;
inline constexpr int kIntEmptyDouble = 152;
inline constexpr int kIntEmpty = 161;
inline constexpr int kUnsignedEmptyDouble = 177;
inline constexpr int kUnsignedEmpty = 186;
inline constexpr int kShortEmptyDouble = 209;
inline constexpr int kShortEmpty = 216;
inline constexpr int kFloatEmptyDouble = 237;
inline constexpr int kFloatEmpty = 244;
inline constexpr int kCharEmpty = 271;
inline constexpr int kEmptyTarget = 300;
inline constexpr int kNoSheet = 304;
inline constexpr int kAbsent = 346;
inline constexpr int kSetFailed = 371;

inline void report(int line) { assertFailed(kFile, line); }
} // namespace NsCommon::NsPropertyChecks

namespace NsCommon::NsNumeric {
// Conversions of doubles that may come from a peer, each with a defined result for NaN and
// out-of-range values (no undefined float-to-integer conversion).
int32_t doubleToInt32(double value);    // NaN or outside int32: INT32_MIN; else truncated
uint32_t doubleToUInt32(double value);  // NaN or |value| >= 2^63: 0; else low 32 bits of the truncated int64
int16_t doubleToInt16(double value);    // low 16 bits of doubleToInt32
float doubleToFloat(double value);      // nearest float; beyond the float range: +-infinity or +-FLT_MAX
int64_t doubleToInt64(double value);    // NaN or outside int64: INT64_MIN; else truncated
// Integers that a peer sends as doubles (transaction ids, counts): NaN and infinities give 0;
// any other value is truncated toward zero and its low 32 bits are kept, as if truncated to a
// (wide enough) two's-complement integer. 3.9 gives 3, 2^32 + 2 gives 2, -1 gives -1.
int32_t wireDoubleToInt32(double value);
} // namespace NsCommon::NsNumeric

namespace NsCommon::NsPropertyDetail {
// The accessors work on any object with a sheet view; they reach it through IInterface.
template <class Target>
std::shared_ptr<IInterface> toInterface(const std::shared_ptr<Target>& target)
{
    return NsCommon::asRoot<IPropertySheet>(target);
}

std::shared_ptr<IPropertySheet> sheetOf(const std::shared_ptr<IInterface>& target);
std::shared_ptr<IPropertyValue> propertyOf(const std::shared_ptr<IInterface>& target, EPropertyId id);
} // namespace NsCommon::NsPropertyDetail

// The target's sheet view (interface id 1); empty when it has none.
template <class Target>
std::shared_ptr<IPropertySheet> getPropertySheet(const std::shared_ptr<Target>& target)
{
    return NsCommon::NsPropertyDetail::sheetOf(NsCommon::NsPropertyDetail::toInterface(target));
}

template <class Target>
std::shared_ptr<IPropertyValue> getProperty(const std::shared_ptr<Target>& target, EPropertyId id)
{
    return NsCommon::NsPropertyDetail::propertyOf(NsCommon::NsPropertyDetail::toInterface(target), id);
}

// True when the sheet holds a non-empty value under `id`.
template <class Target>
bool hasProperty(const std::shared_ptr<Target>& target, EPropertyId id)
{
    return getProperty(target, id) != nullptr;
}

int getIntValue(const std::shared_ptr<IPropertyValue>& value);
unsigned getUnsignedValue(const std::shared_ptr<IPropertyValue>& value);
short getShortValue(const std::shared_ptr<IPropertyValue>& value);
float getFloatValue(const std::shared_ptr<IPropertyValue>& value);
char getCharValue(const std::shared_ptr<IPropertyValue>& value);

// The held value read as T: the exact kind, or one of the five numeric conversions.
template <class T>
T getValue(const std::shared_ptr<IPropertyValue>& value)
{
    if constexpr (std::is_same_v<T, int>) {
        return getIntValue(value);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        return getUnsignedValue(value);
    } else if constexpr (std::is_same_v<T, short>) {
        return getShortValue(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return getFloatValue(value);
    } else if constexpr (std::is_same_v<T, char>) {
        return getCharValue(value);
    } else {
        auto held = std::dynamic_pointer_cast<PropertyValue<T>>(value);
        if (!held) {
            NsCommon::NsPropertyChecks::report(NsCommon::NsPropertyChecks::kExactKind);
            return T{};
        }
        return held->value();
    }
}

template <class T, class Target>
T getPropertyValue(const std::shared_ptr<Target>& target, EPropertyId id)
{
    auto value = getProperty(target, id);
    if (!value) {
        NsCommon::NsPropertyChecks::report(NsCommon::NsPropertyChecks::kAbsent);
    }
    return getValue<T>(value);
}

// Stores a new value object under `id`, replacing whatever the id held.
template <class T, class Target>
void setPropertyValue(const std::shared_ptr<Target>& target, EPropertyId id, T value)
{
    auto sheet = getPropertySheet(target);
    if (!sheet) {
        NsCommon::NsPropertyChecks::report(NsCommon::NsPropertyChecks::kSetFailed);
        return;
    }
    sheet->set(id, makePropertyValue<T>(std::move(value)));
}
