/*
 * Pins down how Value, Dict and Error::Kind mirror Python: equality across types, dict keys,
 * copying, checked access, object defaults and exception names. Most tests build values directly
 * and compare them. The wider ones walk a table of cases, so a new rule is usually one more row.
 * Failing accessors are run through errorOf, which yields the error as text to compare with the
 * expected Python-style message. The tests share only the constant enum description and the small
 * Object subclass below, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/errors.h"
#include "core/value.h"
#include "fixtures/errors.h"

namespace qrn {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// An int-based enum whose members equal their numbers, in contrast to RetCode, whose members do
// not. Members are built with a pointer to this object, so it sits at namespace scope and outlives
// them.
const EnumInfo kLevel{"Level", "tests", EnumInfo::Base::IntEnum, {{"LOW", 1}, {"HIGH", 2}}, ""};

// Overrides the type name alone, so every other behaviour seen through it comes from Object.
class Plain : public Object {
  public:
    std::string typeName() const override { return "_Plain"; }
};

using testing::errorOf;

TEST(ValueTest, EqualityFollowsPython) {
    auto obj = std::make_shared<Plain>();
    // Put on both sides of one row below. NaN differs from itself, so that row can hold only if
    // the copies still count as one list object; two lists built separately from NaN compare
    // unequal.
    Value sharedNan = Value::list({kNan});
    struct Case {
        Value a, b;
        bool equal;
        const char* what;
    };
    // The large numbers catch comparison by conversion to double. 9007199254740993 is 2**53 + 1
    // and would round to 9007199254740992.0, and INT64_MAX would round up to 2**63, so both rows
    // would wrongly come out equal.
    const std::vector<Case> cases = {
        {1, 1.0, true, "int == float"},
        {1, true, true, "int == bool"},
        {0, false, true, "zero == False"},
        {1.0, true, true, "float == bool"},
        {1, 1.5, false, "different numbers"},
        {int64_t{9007199254740993}, 9007199254740992.0, false, "exact int/float comparison"},
        {INT64_MAX, 9223372036854775808.0, false, "int64 max against 2**63"},
        {BigInt{"100000000000000000000"}, 1e20, true, "BigInt == integral float"},
        {BigInt{"100000000000000000001"}, 1e20, false, "BigInt != nearby float"},
        {BigInt{"-9223372036854775809"}, BigInt{"-9223372036854775809"}, true, "BigInt digits"},
        {BigInt{"+0042"}, 42, true, "hand-made small BigInt"},
        {BigInt{"18446744073709551616"}, 0, false, "BigInt against int"},
        {kNan, kNan, false, "NaN != NaN"},
        {-0.0, 0, true, "-0.0 == 0"},
        {"a", "a", true, "str"},
        {"1", 1, false, "str vs int"},
        {Bytes{"a"}, "a", false, "bytes vs str"},
        {Bytes{"a"}, Bytes{"a"}, true, "bytes"},
        {Value(), Value(), true, "None"},
        {Value(), 0, false, "None vs 0"},
        {Value::list({1, 2}), Value::tuple({1, 2}), false, "list vs tuple"},
        {Value::list({1, 2.0}), Value::list({1.0, 2}), true, "element-wise"},
        {Value::list({1, 2}), Value::list({1, 2, 3}), false, "lengths"},
        {Value::tuple({Value::list({"x"})}), Value::tuple({Value::list({"x"})}), true, "nested"},
        {Value::list({kNan}), Value::list({kNan}), false, "separate NaN lists"},
        {sharedNan, sharedNan, true, "one list object is equal to itself"},
        {RetCode::OK, RetCode::OK, true, "same member"},
        {RetCode::OK, RetCode::ERROR, false, "other member"},
        {RetCode::OK, 0, false, "plain member vs its number"},
        {ScanMode::SCAN_NORMAL, RetCode::OK, false, "members of other enums"},
        {EnumMember{&kLevel, 2}, 2, true, "int-based member vs its number"},
        {EnumMember{&kLevel, 2}, 2.0, true, "int-based member vs float"},
        {Value(obj), Value(obj), true, "same object"},
        {Value(obj), Value(std::make_shared<Plain>()), false, "other object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // Mixed-type pairs may be handled by a different branch for each operand order, so both
        // orders must agree.
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
    }
}

TEST(ValueTest, DictEqualityIgnoresOrderButNotValues) {
    Dict a, b, c;
    a.set("x", 1);
    a.set("y", Value::list({2}));
    b.set("y", Value::list({2.0}));
    b.set("x", true);
    c.set("x", 1);
    c.set("y", Value::list({3}));
    // Equal although the keys were set in opposite order, because values compare by Python's
    // rules: 1 == true and [2] == [2.0].
    EXPECT_EQ(Value(a), Value(b));
    EXPECT_FALSE(Value(a) == Value(c));
    Dict shorter;
    shorter.set("x", 1);
    EXPECT_FALSE(Value(a) == Value(shorter));
    // The shorter dict is a subset of the other, so a check that only looked up the left side's
    // keys would pass in this direction. Sizes have to count too.
    EXPECT_FALSE(Value(shorter) == Value(a));
}

TEST(DictTest, NumericKeysAreOneKeyAndOrderIsKept) {
    Dict d;
    d.set(1, "a");
    d.set("s", "b");
    d.set(1.0, "c");   // same key as 1: value replaced in place
    d.set(true, "d");  // still the same key
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(d.items()[0].first.isInt());  // the first key object stays
    EXPECT_EQ(d.items()[0].second, Value("d"));
    EXPECT_EQ(d.items()[1].first, Value("s"));
    ASSERT_NE(d.find(1.0), nullptr);
    EXPECT_EQ(*d.find(1.0), Value("d"));
    EXPECT_TRUE(d.contains("s"));
    EXPECT_FALSE(d.contains("1"));

    *d.find("s") = 5;
    // The write went through the pointer from find, which therefore points at the stored value and
    // not at a copy.
    EXPECT_EQ(*d.find("s"), Value(5));

    // Removes the entry first stored under 1, since true is the same key. The next erase finds
    // nothing and returns false, and "s" moves up to index 0.
    EXPECT_TRUE(d.erase(true));
    EXPECT_FALSE(d.erase(1));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.items()[0].first, Value("s"));

    d.set(kNan, 1);
    d.set(kNan, 2);  // NaN never finds itself
    // One entry, "s", was left, and each NaN set appended another: 1 + 2 = 3.
    EXPECT_EQ(d.size(), 3u);
}

TEST(ValueTest, CopiesShareUntilMutated) {
    Value a = Value::list({1, Value::list({2})});
    Value b = a;
    b.asList().push_back(3);
    EXPECT_EQ(a.asList().size(), 2u);
    EXPECT_EQ(b.asList().size(), 3u);

    // Mutating a nested list through the copy leaves the original untouched too.
    b.asList()[1].asList().push_back(4);
    // The outer lists were already separate after the first push_back, but that alone does not
    // separate the inner list. Mutable access has to unshare at each level, or the 4 would show up
    // in a as well.
    EXPECT_EQ(a.asList()[1], Value::list({2}));
    EXPECT_EQ(b.asList()[1], Value::list({2, 4}));

    Dict d;
    d.set("k", 1);
    Value x(d);
    Value y = x;
    y.asDict().set("k", 2);
    EXPECT_EQ(*x.asDict().find("k"), Value(1));
    EXPECT_EQ(*y.asDict().find("k"), Value(2));
}

TEST(ValueTest, CheckedAccessors) {
    // Integer access takes bools, int-based enum members and BigInt digits that fit in 64 bits.
    EXPECT_EQ(Value(true).asInt(), 1);
    EXPECT_EQ(Value(EnumMember{&kLevel, 2}).asInt(), 2);
    EXPECT_EQ(Value(BigInt{"-42"}).asInt(), -42);
    EXPECT_EQ(Value(3).asFloat(), 3.0);
    EXPECT_EQ(Value(false).asFloat(), 0.0);
    EXPECT_EQ(Value(BigInt{"100000000000000000000"}).asFloat(), 1e20);
    EXPECT_EQ(Value::tuple({1, 2}).items().size(), 2u);
    EXPECT_EQ(Value::list({1}).items().size(), 1u);
    // asEnum exposes the number of a plain member, while asInt on such a member is a TypeError, as
    // the table below shows.
    EXPECT_EQ(Value(RetCode::ERROR).asEnum().value, 10);
    EXPECT_EQ(Value(RetCode::ERROR).asEnum().type, enumInfoOf(RetCode::ERROR));

    // The call is stored and not run while the table is built, so the throw happens inside
    // errorOf.
    struct Case {
        std::function<void()> call;
        const char* error;
    };
    // The overflow rows sit past the limits: 9223372036854775808 is INT64_MAX + 1, and 400 nines
    // exceed the largest double, about 1.8e308.
    const std::vector<Case> cases = {
        {[] { (void)Value("x").asInt(); },
         "TypeError: 'str' object cannot be interpreted as an integer"},
        {[] { (void)Value(1.5).asInt(); },
         "TypeError: 'float' object cannot be interpreted as an integer"},
        {[] { (void)Value(RetCode::OK).asInt(); },
         "TypeError: 'RetCode' object cannot be interpreted as an integer"},
        {[] { (void)Value(BigInt{"9223372036854775808"}).asInt(); },
         "OverflowError: Python int too large to convert to C long"},
        {[] { (void)Value("1").asFloat(); }, "TypeError: must be real number, not str"},
        {[] { (void)Value(BigInt{std::string(400, '9')}).asFloat(); },
         "OverflowError: int too large to convert to float"},
        {[] { (void)Value(1).asBool(); }, "TypeError: expected bool, got int"},
        {[] { (void)Value(1).asStr(); }, "TypeError: expected str, got int"},
        {[] { (void)Value("a").asBytes(); }, "TypeError: expected bytes, got str"},
        {[] { (void)Value::tuple({}).asList(); }, "TypeError: expected list, got tuple"},
        {[] { (void)Value().asDict(); }, "TypeError: expected dict, got NoneType"},
        {[] { (void)Value(Dict{}).items(); }, "TypeError: expected list or tuple, got dict"},
        {[] { (void)Value(std::make_shared<Plain>()).asTuple(); },
         "TypeError: expected tuple, got _Plain"},
        {[] {
             Value v = 1;
             v.asList();
         },
         "TypeError: expected list, got int"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.error);
}

TEST(ValueTest, ObjectDefaults) {
    auto p = std::make_shared<Plain>();
    const std::string text = p->repr();
    const std::string head = "<_Plain object at 0x";
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_EQ(text.back(), '>') << text;
    // Keeps what lies between the head and the closing '>': "<_Plain object at 0x7f10>" gives
    // "7f10". The two assertions above guarantee the text is longer than the head, so the length
    // cannot wrap below zero.
    const std::string addr = text.substr(head.size(), text.size() - head.size() - 1);
    EXPECT_FALSE(addr.empty());
    EXPECT_EQ(addr.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(p->str(), p->repr());
    // A marker value: when toData reports false, it must have left its output untouched.
    Value out = 7;
    EXPECT_FALSE(p->toData(out));
    EXPECT_EQ(out, Value(7));
    EXPECT_TRUE(p->truthy());
    // The very same shared object comes back, not a copy, since shared pointers compare by
    // address.
    EXPECT_EQ(Value(p).objectAs<Plain>(), p);
}

TEST(ErrorTest, KindNamesAreTheHostExceptionNames) {
    using K = Error::Kind;
    const std::vector<std::pair<K, const char*>> names = {
        {K::ValueError, "ValueError"},
        {K::TypeError, "TypeError"},
        {K::KeyError, "KeyError"},
        {K::AttributeError, "AttributeError"},
        {K::IndexError, "IndexError"},
        {K::OverflowError, "OverflowError"},
        {K::ZeroDivisionError, "ZeroDivisionError"},
        {K::RecursionError, "RecursionError"},
        {K::OSError, "OSError"},
        {K::RuntimeError, "RuntimeError"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    for (const auto& [kind, name] : names) EXPECT_STREQ(Error::kindName(kind), name);
}

}  // namespace
}  // namespace qrn
