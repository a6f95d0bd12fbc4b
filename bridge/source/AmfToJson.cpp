/*
 * Converts AMF-encoded call arguments and property values into JSON. One converter carries a
 * budget and a nesting counter through a whole conversion: every value, string byte and member
 * name spends from the budget, and once it is spent the converter adds nothing more and answers
 * null, so a message full of references yields a cut-short result instead of unbounded output.
 * deserializeNCCallParamsInternal reads a sequence of AMF values with one shared reference table
 * and stores them as arg_0, arg_1 and onward; HandlePropertyValue converts single values under the
 * minimum budget.
 */
#include "bridge/AmfToJson.h"

#include "platform/IsoTime.h"

#include "rtmp/Amf.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace NsBridge {
namespace {

using NsKelCalvane::NsAmf::kAmfFailure;
using NsKelCalvane::NsAmf::kMaxAmfDepth;
using NsKelCommon::NsAmf::TAmfObject;
using NsKelCommon::NsAmf::TDate;
using NsKelCommon::NsAmf::TEcmaArray;
using NsKelCommon::NsAmf::TStrictArray;

// AMF references let a small message name one large value many times, and the JSON repeats it
// at every place. Each converted value costs this much of the budget, each string byte one.
constexpr uint64_t kValueCost = 64;
// The budget: this much at least, or this many times the AMF bytes for larger messages.
constexpr uint64_t kMinimumBudget = 32ull << 20;
// kMinimumBudget is 32 MiB, so the per-byte rule only wins above 4 MiB of AMF: a 1 MiB message
// gets 32 MiB, an 8 MiB message 64 MiB.
constexpr uint64_t kBudgetPerAmfByte = 8;

uint64_t budgetFor(uint64_t amfBytes)
{
    return std::max(kMinimumBudget, amfBytes * kBudgetPerAmfByte);
}

class AmfToJsonConverter {
public:
    explicit AmfToJsonConverter(uint64_t budget) : m_remaining(budget) {}

    void setMember(const std::string& name, const std::shared_ptr<IPropertyValue>& value, Json::Value& out)
    {
        out[name] = convert(value, false);
    }

    void appendElements(const TStrictArray& array, Json::Value& out)
    {
        if (!array.m_items) {
            return;
        }
        for (const auto& element : *array.m_items) {
            // Once the budget is spent the remaining elements are left out, not appended as nulls,
            // so the JSON array is shorter than the AMF one.
            if (m_exhausted) {
                break;
            }
            out.append(convert(element, true));
        }
    }

private:
    // Counts container levels; a level beyond the AMF depth limit is not entered.
    class Nesting {
    public:
        // At the depth limit the level is refused, and the destructor then leaves the counter
        // alone, so entered and refused levels keep it balanced.
        explicit Nesting(unsigned& depth) : m_depth(depth), m_entered(depth < kMaxAmfDepth)
        {
            if (m_entered) {
                ++m_depth;
            }
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        ~Nesting()
        {
            if (m_entered) {
                --m_depth;
            }
        }
        bool entered() const { return m_entered; }

    private:
        unsigned& m_depth;
        bool m_entered;
    };

    // The first overdraft logs one warning and marks the converter exhausted; from then on every
    // call fails, even for a cost that would still fit the remainder.
    bool spend(uint64_t cost)
    {
        if (!m_exhausted && cost <= m_remaining) {
            m_remaining -= cost;
            return true;
        }
        if (!m_exhausted) {
            BOOST_LOG_TRIVIAL(warning) << "AMF to JSON: the values expand beyond the conversion budget; the rest "
                                          "is left out";
        }
        m_exhausted = true;
        return false;
    }

    Json::Value convert(const std::shared_ptr<IPropertyValue>& value, bool asElement)
    {
        // Each value pays kValueCost before its type is looked at, so a referenced value repeated
        // in many places pays again at each one.
        if (!value || !spend(kValueCost)) {
            return Json::Value();
        }
        const EPropertyType kind = value->getType();
        switch (kind) {
        case TypeBool:
            return Json::Value(getValue<bool>(value));
        case TypeInt:
            return Json::Value(getValue<int>(value));
        case TypeDouble: {
            const double number = getValue<double>(value);
            // JSON has no NaN, so a NaN becomes null.
            return std::isnan(number) ? Json::Value() : Json::Value(number);
        }
        case TypeString:
            return convertString(getValue<std::string>(value), asElement);
        case TypeEcmaArray: {
            const auto array = getValue<std::shared_ptr<TEcmaArray>>(value);
            return convertMembers(array ? array->m_items.get() : nullptr);
        }
        case TypeStrictArray: {
            // Depth is checked before the array is read, so a level too deep becomes null, not an
            // empty array.
            Nesting nesting(m_depth);
            if (!nesting.entered()) {
                return Json::Value();
            }
            Json::Value elements(Json::arrayValue);
            if (const auto array = getValue<std::shared_ptr<TStrictArray>>(value)) {
                appendElements(*array, elements);
            }
            return elements;
        }
        case TypeDate:
            return Json::Value(formatAmfDate(getValue<std::shared_ptr<TDate>>(value)));
        case TypeOther:
            // Objects arrive as a generic property value; one that is not an AMF object falls
            // through to the text naming its type number.
            if (auto object = std::dynamic_pointer_cast<PropertyValue<std::shared_ptr<TAmfObject>>>(value)) {
                return convertMembers(object->value().get());
            }
            break;
        default:
            break;
        }
        return Json::Value("HandlePropertyValue :: Type :: " + std::to_string(static_cast<int>(kind)) +
                           " Undesirialized");
    }

    Json::Value convertString(const std::string& text, bool asElement)
    {
        // Array elements are cut at their first NUL byte while member values keep every byte: the
        // bytes a, b, NUL, c become "ab" costing 2 as an element, but stay four bytes as a member.
        const size_t length = asElement ? std::min(text.size(), std::strlen(text.c_str())) : text.size();
        if (!spend(length)) {
            return Json::Value();
        }
        return Json::Value(text.data(), text.data() + length);
    }

    // An AMF object or ECMA array: later members replace earlier ones of the same name.
    Json::Value convertMembers(const TAmfObject* members)
    {
        Nesting nesting(m_depth);
        if (!nesting.entered()) {
            return Json::Value();
        }
        Json::Value object(Json::objectValue);
        if (members) {
            for (const auto& [name, value] : *members) {
                // The member name spends its length before its value is converted; when the budget
                // runs out the object keeps only the members already set.
                if (m_exhausted || !spend(name.size())) {
                    break;
                }
                setMember(name, value, object);
            }
        }
        return object;
    }

    uint64_t m_remaining;
    bool m_exhausted = false;
    unsigned m_depth = 0;
};

// The buffer's unread bytes in one chunk, so that each value is read in place.
std::shared_ptr<IByteBuffer> contiguous(const std::shared_ptr<IByteBuffer>& buffer)
{
    // A buffer of one chunk is used as it is; otherwise its unread bytes are copied into one new
    // buffer.
    if (buffer->getChunkCount() <= 1) {
        return buffer;
    }
    const unsigned size = buffer->getSize();
    auto copy = IByteBuffer::Create(size, nullptr);
    buffer->read(copy->at(0), size);
    return copy;
}

} // namespace

bool deserializeNCCallParamsInternal(const std::shared_ptr<IByteBuffer>& arguments, Json::Value& out)
{
    if (!arguments || arguments->getSize() == 0) {
        return true;
    }
    const auto bytes = contiguous(arguments);
    const unsigned size = bytes->getSize();
    // The budget follows the size of the whole list, and all arguments share it.
    AmfToJsonConverter converter(budgetFor(size));
    // One reference table for the whole list, as the values are one encoded sequence.
    auto table = std::make_shared<NsKelCalvane::NsAmf::TReferenceTable>();
    unsigned position = 0;
    for (unsigned index = 0; position < size; ++index) {
        std::shared_ptr<IPropertyValue> value;
        const unsigned count = NsKelCalvane::NsAmf::amfDeserialize(
            position == 0 ? bytes : bytes->view(position, kWholeBuffer), value, true, table);
        // Stops on a decode failure, on a zero count that would never advance, and on a count past
        // the end; the arguments already converted stay in out and the answer is still true.
        if (count == kAmfFailure || count == 0 || count > size - position) {
            break;
        }
        converter.setMember("arg_" + std::to_string(index), value, out);
        position += count;
    }
    return true;
}

bool deserializeNCCallParams(const char* data, unsigned size, Json::Value& out)
{
    if (data == nullptr || size == 0) {
        return true;
    }
    auto buffer = IByteBuffer::Create(size, nullptr);
    // The caller's bytes are copied into a new buffer for the reader.
    std::memcpy(buffer->at(0), data, size);
    return deserializeNCCallParamsInternal(buffer, out);
}

void HandlePropertyValue(const std::string& name, const std::shared_ptr<IPropertyValue>& value, Json::Value& out)
{
    // Each call makes a new converter, so budget and depth start over every time.
    AmfToJsonConverter(kMinimumBudget).setMember(name, value, out);
}

void HandlePropertyValue(const TStrictArray& array, Json::Value& out)
{
    AmfToJsonConverter(kMinimumBudget).appendElements(array, out);
}

std::string formatAmfDate(const std::shared_ptr<TDate>& date)
{
    // A null date gives an empty string.
    return date ? FormatIsoTime(date->m_time) : std::string();
}

} // namespace NsBridge
