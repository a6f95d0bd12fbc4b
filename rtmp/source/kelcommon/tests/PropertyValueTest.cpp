/*
 * Checks property values and property sheets. A value reports its kind from its exact held type,
 * and answers a query only for its own interface, sharing ownership with the caller. A sheet keeps
 * one value per id and a set replaces it. A sheet read logs an assertion and returns a zero value
 * when the id is absent, the target has no sheet or the kind differs. A table of doubles,
 * including NaN, infinities and far out-of-range values, gives a defined int, unsigned and short
 * for each.
 */
#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/PropertyValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NsCommon::NsPropertyChecks;

namespace {

// Its underlying type is int32_t, yet it reports TypeOther; the numeric readers still give its
// enumerator value, 4 or 20.
enum ETestEnum : int32_t { TestEnumFour = 4, TestEnumTwenty = 20 };

// Lets a test name the held type, as in valueOf<short>(1), so that the literal is not stored as an
// int.
template <class T>
std::shared_ptr<IPropertyValue> valueOf(T value)
{
    return makePropertyValue<T>(std::move(value));
}

// These have no integer value; the table expects INT32_MIN for int and 0 for unsigned and short.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

// The kind follows the held type alone: empty date and array pointers still report their kinds,
// while unsigned, unsigned char, enums, AMF objects and byte buffers report TypeOther.
TEST(PropertyValue, KindsReportedByHeldType)
{
    struct Case {
        std::shared_ptr<IPropertyValue> value;
        EPropertyType kind;
    };
    const Case cases[] = {
        {valueOf(true), TypeBool},
        {valueOf(1), TypeInt},
        {valueOf(1.5), TypeDouble},
        {valueOf(1.5f), TypeFloat},
        {valueOf<short>(1), TypeShort},
        {valueOf('c'), TypeChar},
        {valueOf(std::string()), TypeString},
        {valueOf(std::shared_ptr<NsKelCommon::NsAmf::TDate>()), TypeDate},
        {valueOf(std::shared_ptr<NsKelCommon::NsAmf::TEcmaArray>()), TypeEcmaArray},
        {valueOf(std::shared_ptr<NsKelCommon::NsAmf::TStrictArray>()), TypeStrictArray},
        {valueOf(1u), TypeOther},
        {valueOf<unsigned char>(1), TypeOther},
        {valueOf(TestEnumFour), TypeOther},
        {valueOf(std::make_shared<NsKelCommon::NsAmf::TAmfObject>()), TypeOther},
        {valueOf(IByteBuffer::Create(0, nullptr)), TypeOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value->getType(), c.kind);
    }
}

// Asked for its own id, the value answers with itself and gains an owner, so use_count becomes 2;
// any other id empties the result.
TEST(PropertyValue, AnswersOnlyItsOwnInterfaceAndSharesOwnership)
{
    auto value = valueOf(7);
    std::shared_ptr<IInterface> answer;
    value->queryInterface(answer, IID_IPropertyValue);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::dynamic_pointer_cast<IPropertyValue>(answer), value);
    EXPECT_EQ(value.use_count(), 2);

    value->queryInterface(answer, IID_IPropertySheet);
    EXPECT_FALSE(answer);

    // No shared_ptr owns a value built on the stack, so it has no ownership to share and the query
    // is expected to throw std::bad_weak_ptr.
    PropertyValue<int> unowned(3);
    EXPECT_THROW(unowned.queryInterface(answer, IID_IPropertyValue), std::bad_weak_ptr);
}

TEST(PropertyValue, HeldSharedPointerAddsOneOwner)
{
    auto buffer = IByteBuffer::Create(1, nullptr);
    // The value keeps its own copy of the pointer, so the buffer has two owners until the value is
    // dropped.
    auto value = valueOf(buffer);
    EXPECT_EQ(buffer.use_count(), 2);
    value.reset();
    EXPECT_EQ(buffer.use_count(), 1);
}

TEST(PropertySheet, SetReplacesAndReadsCheckTheKind)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto sheet = createPropertySheet();
    setPropertyValue<int>(sheet, PropPort, 1);
    // A second set on the same id replaces the int with a string and logs nothing.
    setPropertyValue<std::string>(sheet, PropPort, "now text");
    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropPort), "now text");
    EXPECT_EQ(logger->count(), 0u);

    // Reading the string as bool returns false and logs one kExactKind assertion.
    EXPECT_EQ(getPropertyValue<bool>(sheet, PropPort), false);
    EXPECT_EQ(logger->assertionLines(kFile), std::vector<int>{kExactKind});
}

TEST(PropertySheet, EmptyValuesAndAbsentIds)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto sheet = createPropertySheet();
    // A null value counts as no property, the same as an id never set.
    sheet->set(PropHost, nullptr);
    EXPECT_FALSE(hasProperty(sheet, PropHost));
    EXPECT_FALSE(hasProperty(sheet, PropPort));
    EXPECT_EQ(logger->count(), 0u);

    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropHost), "");
    EXPECT_EQ(logger->assertionLines(kFile), (std::vector<int>{kAbsent, kExactKind}));

    logger->clear();
    // Each numeric read of an absent id logs kAbsent, then an assertion for its own kind, and
    // returns zero.
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropPort), 0u);
    EXPECT_EQ(getPropertyValue<int>(sheet, PropPort), 0);
    EXPECT_EQ(getPropertyValue<short>(sheet, PropPort), 0);
    EXPECT_EQ(getPropertyValue<float>(sheet, PropPort), 0.0f);
    EXPECT_EQ(getPropertyValue<char>(sheet, PropPort), 0);
    EXPECT_EQ(logger->assertionLines(kFile), (std::vector<int>{kAbsent, kUnsignedEmpty, kAbsent, kIntEmpty, kAbsent,
                                                               kShortEmpty, kAbsent, kFloatEmpty, kAbsent, kCharEmpty}));
}

TEST(PropertySheet, TargetsWithoutASheet)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto buffer = IByteBuffer::Create(0, nullptr);
    // A byte buffer and a property value have no sheet, so reads log kNoSheet; a null target logs
    // kEmptyTarget; a set on either logs kSetFailed.
    EXPECT_FALSE(hasProperty(buffer, PropPayload));
    EXPECT_FALSE(getProperty(valueOf(1), PropPayload));
    EXPECT_FALSE(getProperty(std::shared_ptr<IInterface>(), PropPayload));
    setPropertyValue<int>(buffer, PropPort, 1);
    setPropertyValue<int>(std::shared_ptr<IInterface>(), PropPort, 1);
    EXPECT_EQ(logger->assertionLines(kFile), (std::vector<int>{kNoSheet, kNoSheet, kEmptyTarget, kSetFailed, kSetFailed}));
}

TEST(PropertySheet, SharedValuesStayWithEachSheet)
{
    auto first = createPropertySheet();
    auto second = createPropertySheet();
    setPropertyValue<std::string>(first, PropApp, "live");
    second->set(PropApp, getProperty(first, PropApp));
    EXPECT_EQ(getProperty(first, PropApp), getProperty(second, PropApp));
    // Setting again puts a new value into the first sheet instead of changing the shared one, so
    // the second sheet still reads "live".
    setPropertyValue<std::string>(first, PropApp, "vod");
    EXPECT_EQ(getPropertyValue<std::string>(second, PropApp), "live");
}

// Reads match the stored pointer type exactly: a value set as shared_ptr<Derived> is not found
// when read as shared_ptr<Base>.
TEST(PropertySheet, DerivedPointerDoesNotMatchItsBase)
{
    struct Base : IInterface {};
    struct Derived : Base {
        void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    };
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto sheet = createPropertySheet();
    setPropertyValue<std::shared_ptr<Derived>>(sheet, PropHttpSession, std::make_shared<Derived>());
    EXPECT_FALSE(getPropertyValue<std::shared_ptr<Base>>(sheet, PropHttpSession));
    EXPECT_TRUE(getPropertyValue<std::shared_ptr<Derived>>(sheet, PropHttpSession));
}

// The numeric reads: every input from a peer has a defined result, also under UBSan.
struct DoubleCase {
    // Truncation toward zero while it fits, else INT32_MIN. The unsigned is the truncated value
    // modulo 2^32: -2.7 gives -2, so 4294967294. It is 0 from 2^63 up, for infinities and for NaN.
    double input;
    int asInt;
    unsigned asUnsigned;
    // The low 16 bits of the int result: 70000 gives 70000 − 65536 = 4464, and 2147483647 gives
    // -1.
    short asShort;
};

class DoubleConversions : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleConversions, FollowTheTruncationRules)
{
    const auto& c = GetParam();
    auto value = valueOf(c.input);
    EXPECT_EQ(getIntValue(value), c.asInt);
    EXPECT_EQ(getUnsignedValue(value), c.asUnsigned);
    EXPECT_EQ(getShortValue(value), c.asShort);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoubleConversions,
    testing::Values(DoubleCase{3.9, 3, 3u, 3}, DoubleCase{-2.7, -2, 4294967294u, -2},
                    DoubleCase{-1.0, -1, 4294967295u, -1}, DoubleCase{70000.0, 70000, 70000u, 4464},
                    DoubleCase{2147483647.9, 2147483647, 2147483647u, -1},
                    DoubleCase{2147483648.0, INT32_MIN, 2147483648u, 0},
                    DoubleCase{-2147483648.9, INT32_MIN, 2147483648u, 0},
                    DoubleCase{-2147483649.0, INT32_MIN, 2147483647u, 0},
                    DoubleCase{4294967301.0, INT32_MIN, 5u, 0},
                    DoubleCase{9223372036854775808.0, INT32_MIN, 0u, 0}, DoubleCase{1e300, INT32_MIN, 0u, 0},
                    DoubleCase{-kInf, INT32_MIN, 0u, 0}, DoubleCase{kInf, INT32_MIN, 0u, 0},
                    DoubleCase{kNaN, INT32_MIN, 0u, 0}));

TEST(PropertyConversions, FloatReads)
{
    EXPECT_EQ(getFloatValue(valueOf(0.1)), 0.1f);
    // A double beyond float range becomes an infinity of its sign; one just above FLT_MAX, within
    // rounding, gives FLT_MAX.
    EXPECT_EQ(getFloatValue(valueOf(1e300)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(getFloatValue(valueOf(-1e300)), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(getFloatValue(valueOf(static_cast<double>(FLT_MAX) * (1 + 1e-9))), FLT_MAX);
    EXPECT_TRUE(std::isnan(getFloatValue(valueOf(kNaN))));
    EXPECT_EQ(getFloatValue(valueOf(2.5f)), 2.5f);
}

TEST(PropertyConversions, IntegerKindsAndChars)
{
    EXPECT_EQ(getIntValue(valueOf(-1)), -1);
    // Integers wrap: -1 read as unsigned is 4294967295, and 4000000000u read as int is 4000000000
    // − 4294967296 = -294967296.
    EXPECT_EQ(getUnsignedValue(valueOf(-1)), 4294967295u);
    EXPECT_EQ(getIntValue(valueOf(4000000000u)), -294967296);
    EXPECT_EQ(getIntValue(valueOf(TestEnumFour)), 4);
    EXPECT_EQ(getShortValue(valueOf<short>(-7)), -7);

    // Integer kinds give their low byte, 0x1234 giving 0x34; a string gives its first character,
    // or 0 when it is empty.
    EXPECT_EQ(getCharValue(valueOf(TestEnumTwenty)), 20);
    EXPECT_EQ(getCharValue(valueOf(20)), 20);
    EXPECT_EQ(getCharValue(valueOf(20u)), 20);
    EXPECT_EQ(getCharValue(valueOf<char>(20)), 20);
    EXPECT_EQ(getCharValue(valueOf(0x1234)), 0x34);
    EXPECT_EQ(getCharValue(valueOf(std::string("abc"))), 'a');
    EXPECT_EQ(getCharValue(valueOf(std::string())), 0);
}

TEST(PropertyConversions, OtherKindsAreRefusedNotReinterpreted)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // Each read is refused and returns 0 with one kExactKind assertion, seven in all; int to
    // unsigned, accepted above, is not among them.
    EXPECT_EQ(getIntValue(valueOf(true)), 0);
    EXPECT_EQ(getIntValue(valueOf<unsigned char>(200)), 0);
    EXPECT_EQ(getUnsignedValue(valueOf(std::string("12"))), 0u);
    EXPECT_EQ(getFloatValue(valueOf(5)), 0.0f);
    EXPECT_EQ(getShortValue(valueOf(5)), 0);
    EXPECT_EQ(getCharValue(valueOf(1.0)), 0);
    EXPECT_EQ(getValue<double>(valueOf(5)), 0.0);
    EXPECT_EQ(logger->assertionLines(kFile), std::vector<int>(7, kExactKind));
}
