// Typed operation entries: each C++ parameter type takes the kinds Python would and
// refuses the rest with Python's texts; in-out lists come back; the guard refuses.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/operation.h"
#include "devices/base/registry.h"

namespace qrn {
namespace {

using devices::addressArg;
using devices::Args;
using devices::Device;
using devices::Guard;
using devices::Method;
using devices::MethodResult;
using devices::MethodTable;
using devices::op;

// Checks how C++ functions registered in a method table are called with dynamic values: conversion
// of arguments, refusal texts, in-out lists, guards, type hints and texts. Probe's operations
// mostly echo what they were given, so the printed answer shows what the conversion produced. A
// test passes a name and values to the device, or binds the arguments first and then invokes, and
// compares the outcome as text. The static table is shared by all Probe objects, while the flag
// that trips the guard belongs to one object. The last test uses the process-wide edition registry
// instead and removes its entries again.
class Probe : public Device {
  public:
    Probe() : Device("P1", "127.0.0.1", 0, nullptr) {}
    // Answered by customCalibration(). Setting it to true makes the guarded operation grow refuse
    // to run, as the in-out test does halfway through.
    bool custom = false;
    bool customCalibration() const override { return custom; }
    const MethodTable& methodTable() const override { return table(); }

    Value ints(int64_t a, int64_t b) { return Value::tuple({Value(a), Value(b)}); }
    Value flag(bool b) { return Value(b); }
    Value real(double d) { return Value(d); }
    Value steps(devices::WholeSteps n) { return Value(n.value); }
    Value text(const std::string& s) { return Value(s + "!"); }
    Value rsp(RspType r) { return Value(static_cast<int64_t>(r)); }
    Value maybe(std::optional<int64_t> n) { return n ? Value(*n) : Value("none"); }
    Value items(const List& l) { return Value(static_cast<int64_t>(l.size())); }
    // Changes the caller's list and then reports failure, so a test can see that the change
    // survives an error result. The null pointer stands for an omitted or None list and must be
    // checked before the append.
    RetType grow(List* l) {
        if (!l) return RetType::ok(Value("no list"));
        l->push_back(Value(9));
        return RetType::fail(RetCode::ERROR, "failed after changing");
    }
    void nothing() {}
    // A const member returning a std::pair, which shows that op() accepts both and that the pair
    // comes out as a tuple: 2 gives (2, -2).
    std::pair<int64_t, int64_t> pair(int64_t a) const { return {a, -a}; }
    Value whole(const devices::pytext::AnyInt& n) { return n.value(); }
    RetType step(int64_t s) { return RetType::ok(Value(s)); }

    // Built once, on first use, by the lambda. Entries hold member pointers and no object, so the
    // same table serves each Probe and the pointers find() returns into it stay usable between
    // tests.
    static const MethodTable& table() {
        static const MethodTable t = [] {
            MethodTable m;
            // The two integers differ on purpose. The plain name refuses a value outside int64,
            // while addressArg clamps it to the nearest limit and falls back to -1 when the
            // argument is left out.
            m.add(op("ints", &Probe::ints, {"a", addressArg("b", -1)}));
            m.add(op("flag", &Probe::flag, {"b"}));
            m.add(op("real", &Probe::real, {"d"}));
            m.add(op("steps", &Probe::steps, {"n"}));
            m.add(op("text", &Probe::text, {"s"}));
            m.add(op("rsp", &Probe::rsp, {"r"}));
            // A name paired with an empty Value is an optional parameter whose default is None, so
            // maybe() may be called without arguments and prints 'none'.
            m.add(op("maybe", &Probe::maybe, {{"n", Value()}}));
            m.add(op("items", &Probe::items, {"l"}));
            m.add(op("grow", &Probe::grow, {{"l", Value()}}, Guard::CustomCalibration));
            m.add(op("nothing", &Probe::nothing, {}));
            m.add(op("pair", &Probe::pair, {"a"}));
            // A free callable takes the device as its first parameter. That one is supplied by the
            // call and gets no name, so one name is enough for two C++ parameters.
            m.add(op("lambda", [](Probe& p, int64_t x) { return p.ints(x, x); }, {"x"}));
            m.add(op("whole", &Probe::whole, {"n"}));
            m.add(op("step", &Probe::step, {"s"}));
            return m;
        }();
        return t;
    }
};

// Plain values print as their Python repr, so a string keeps its quotes. A RetType is wrapped in
// its own text so the two kinds of answer cannot be mixed up in a comparison.
std::string shown(const MethodResult& r) {
    if (auto* v = std::get_if<Value>(&r)) return py::repr(*v);
    return "RetType(" + std::get<RetType>(r).str() + ")";
}

// Folds a thrown Error into "Kind: message", which lets accepted and refused calls share one table
// of expected texts. Exceptions of other types pass through and fail the test.
std::string attempt(Probe& p, const std::string& name, const Args& args) {
    try {
        return shown(p.invoke(name, args));
    } catch (const Error& e) {
        return std::string(Error::kindName(e.kind())) + ": " + e.what();
    }
}

TEST(Operations, EachParameterTypeTakesWhatPythonWouldAndRefusesTheRest) {
    Probe p;
    const auto kind = [](Error::Kind k) { return std::string(Error::kindName(k)) + ": "; };
    // Twenty digits, so past the int64 maximum of 9223372036854775807, but well inside the range
    // of a double.
    const Value big(BigInt{"99999999999999999999"});
    struct Case {
        std::string name;
        Args args;
        std::string expect;
    };
    // A real enum member. The rsp operation takes it and answers 2, yet refuses the plain integer
    // 2.
    const Value member(RspType::RSP_INT);
    // Floats lose their fraction toward zero for an int parameter, so -2.9 becomes -2 and 7.9
    // becomes 7, but a step count refuses any fraction, even -1e-300. NaN and infinity have their
    // own texts, which come before the range check and apply to the clamping parameter too.
    for (const Case& c : std::vector<Case>{
             {"ints", {Value(3), Value(true)}, "(3, 1)"},
             {"ints", {Value(-2.9), Value(7.9)}, "(-2, 7)"},
             {"ints", {Value(1)}, "(1, -1)"},
             {"ints", {Value(1), big}, "(1, 9223372036854775807)"},
             {"ints", {Value(1), Value(-1e300)}, "(1, -9223372036854775808)"},
             {"ints",
              {big, Value(1)},
              kind(Error::Kind::OverflowError) + "a out of range: 99999999999999999999"},
             {"ints",
              {Value(1e19), Value(1)},
              kind(Error::Kind::OverflowError) + "a out of range: 1e+19"},
             {"ints",
              {Value(std::nan("")), Value(1)},
              kind(Error::Kind::ValueError) + "cannot convert float NaN to integer"},
             {"ints",
              {Value(1), Value(HUGE_VAL)},
              kind(Error::Kind::OverflowError) + "cannot convert float infinity to integer"},
             {"ints",
              {Value("1"), Value(1)},
              kind(Error::Kind::TypeError) + "a must be a number, not str"},
             {"flag", {Value(List())}, "False"},
             {"flag", {Value("x")}, "True"},
             {"real", {Value(2)}, "2.0"},
             {"real", {big}, "1e+20"},
             {"real",
              {Value(BigInt{"1" + std::string(400, '0')})},
              kind(Error::Kind::OverflowError) + "d out of range: 1" + std::string(400, '0')},
             {"whole", {big}, "99999999999999999999"},
             {"whole", {Value(-1e19)}, "-10000000000000000000"},
             {"whole", {Value(-2.9)}, "-2"},
             {"whole", {Value("2")}, kind(Error::Kind::TypeError) + "n must be a number, not str"},
             {"real", {Value("2")}, kind(Error::Kind::TypeError) + "d must be a number, not str"},
             {"steps", {Value(true)}, "1"},
             {"steps", {Value(-3.0)}, "-3"},
             {"steps",
              {Value(3.5)},
              kind(Error::Kind::ValueError) + "n must be a whole number of steps, not 3.5"},
             {"steps",
              {Value(-1e-300)},
              kind(Error::Kind::ValueError) + "n must be a whole number of steps, not -1e-300"},
             {"steps",
              {Value(std::nan(""))},
              kind(Error::Kind::ValueError) + "cannot convert float NaN to integer"},
             {"steps", {Value("1")}, kind(Error::Kind::TypeError) + "n must be a number, not str"},
             {"text", {Value("ab")}, "'ab!'"},
             {"text", {Value(1)}, kind(Error::Kind::TypeError) + "s must be str, not int"},
             {"rsp", {member}, "2"},
             {"rsp",
              {Value(2)},
              kind(Error::Kind::TypeError) + "r must be a _RspType member, not int"},
             {"maybe", {}, "'none'"},
             {"maybe", {Value(4.5)}, "4"},
             {"items", {Value::list({1, 2})}, "2"},
             {"items", {Value::tuple({1})}, "1"},
             {"items", {Value()}, "0"},
             {"items", {Value(1)}, kind(Error::Kind::TypeError) + "l must be a list, not int"},
             {"nothing", {}, "None"},
             {"pair", {Value(2)}, "(2, -2)"},
             {"lambda", {Value(5)}, "(5, 5)"},
             {"ints",
              {},
              kind(Error::Kind::TypeError) + "ints() missing 1 required positional argument: 'a'"},
         })
        EXPECT_EQ(attempt(p, c.name, c.args), c.expect) << c.name;
}

TEST(Operations, InOutListComesBackInItsSlotAndTheGuardRefusesFirst) {
    Probe p;
    const Method* m = p.methodTable().find("grow");
    ASSERT_NE(m, nullptr);
    // Slot 0 is listed because grow takes its list by pointer. It tells a caller which bound
    // argument to read back after the call.
    EXPECT_EQ(m->inOut, std::vector<std::size_t>{0});
    // The bound arguments must live in a variable of the test: the changed list is read from this
    // slot afterwards.
    Args bound = devices::bindArguments(*m, {Value::list({1})}, {});
    MethodResult r = p.invokeBound(*m, bound);
    EXPECT_EQ(std::get<RetType>(r).code, RetCode::ERROR);
    EXPECT_EQ(py::repr(bound[0]), "[1, 9]");  // the change stays, also on failure
    // Nothing passed binds the None default, which reaches grow as a null pointer rather than an
    // empty list.
    Args none = devices::bindArguments(*m, {}, {});
    EXPECT_EQ(shown(p.invokeBound(*m, none)), shown(MethodResult(RetType::ok(Value("no list")))));

    // With the flag set the guard answers before the member runs. The list still being [1] at the
    // end proves it, since grow would have appended 9.
    p.custom = true;
    Args again = devices::bindArguments(*m, {Value::list({1})}, {});
    EXPECT_EQ(std::get<RetType>(p.invokeBound(*m, again)).code, RetCode::ERROR_METHOD_NOT_SUPPORT);
    EXPECT_EQ(py::repr(again[0]), "[1]");
}

TEST(Operations, AnIntPastWhatItsParameterCarriesIsRefusedByAnOperationThatAnswersResults) {
    Probe p;
    const Value big(BigInt{"-99999999999999999999"});
    // The step operation returns a RetType, so the conversion error is turned into an
    // invalid-parameter result with the same text instead of being thrown.
    RetType r = p.invokeRet("step", {big});
    EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.msgText(), "s out of range: -99999999999999999999");
    EXPECT_EQ(p.invokeRet("step", {Value(-7)}).data, Value(-7));
    // A plain value has no refusal to answer: the error goes to the caller.
    EXPECT_EQ(attempt(p, "pair", {big}), "OverflowError: a out of range: -99999999999999999999");
}

TEST(Operations, DeclaringTheWrongNumberOfParameterNamesFailsAtOnce) {
    // The member has two parameters and one name is given. op() throws while the entry is being
    // built, so the mistake shows before any call.
    EXPECT_THROW(op("ints", &Probe::ints, {"a"}), Error);
    MethodTable t;
    t.add(op("flag", &Probe::flag, {"b"}));
    // A delegate list may name just operations already in the table; "flag" is there and "absent"
    // is not, so the whole call throws.
    EXPECT_THROW(t.addDelegates({"_mgr", "Manager", {"flag", "absent"}}), Error);
}

TEST(Operations, EachEntryCarriesTheTypeHintsOfItsParametersAndAnswer) {
    struct Case {
        std::string name;
        std::vector<std::string> params;
        std::string result;
    };
    // Hints follow the C++ types: a Value answer can be anything and reads "Any", void reads
    // "None". The two list forms differ, a const reference accepting a sequence and a pointer
    // needing a real list that can be changed.
    for (const Case& c : std::vector<Case>{
             {"ints", {"int", "int"}, "Any"},
             {"flag", {"bool"}, "Any"},
             {"real", {"float"}, "Any"},
             {"steps", {"int"}, "Any"},
             {"text", {"str"}, "Any"},
             {"rsp", {"_RspType"}, "Any"},
             {"maybe", {"int | None"}, "Any"},
             {"items", {"Sequence[Any] | None"}, "Any"},
             {"grow", {"list[Any] | None"}, "RetType"},
             {"nothing", {}, "None"},
             {"pair", {"int"}, "tuple[int, int]"},
             {"lambda", {"int"}, "Any"},
             {"whole", {"int"}, "Any"},
             {"step", {"int"}, "RetType"},
         }) {
        const Method* m = Probe::table().find(c.name);
        // Stops the test before a missing entry is dereferenced below.
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->paramHints, c.params) << c.name;
        EXPECT_EQ(m->resultHint, c.result) << c.name;
    }
}

TEST(Operations, TextsGoOnlyToOperationsThatExist) {
    MethodTable t;
    t.add(op("flag", &Probe::flag, {"b"}));
    t.document({{"flag", "Echo the truth of b."}});
    EXPECT_EQ(t.find("flag")->doc, "Echo the truth of b.");
    EXPECT_THROW(t.document({{"absent", "No such operation."}}), Error);
}

TEST(Registry, FamiliesRegisterTheirEditionsAndDriversExplicitly) {
    // One edition may cover several device types. Types 901 and 902 share ProbeOne, so looking up
    // 902 must give the same class as 901 would.
    devices::registerFamily({"probe",
                             {{"ProbeOne", {901, 902}, {"pkg.DevProbe", "ProbeOne"}},
                              {"ProbeTwo", {903}, {"pkg.DevProbe", "ProbeTwo"}}}});
    EXPECT_EQ(devices::devClassInfo(902), (devices::DevClassInfo{"pkg.DevProbe", "ProbeOne"}));
    ASSERT_TRUE(devices::editionOf(903));
    EXPECT_EQ(devices::editionOf(903)->name, "ProbeTwo");
    EXPECT_FALSE(devices::editionOf(904));
    // The registry outlives this test, so the three types are taken out again to keep them from
    // leaking into other tests of the same process.
    for (int64_t t : {901, 902, 903}) devices::unregisterDevClass(t);
}

}  // namespace
}  // namespace qrn
