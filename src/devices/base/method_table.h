// Calling a driver by name: the command table (entry name -> command and reply type) and
// the method table (operation name -> parameters with defaults, and the C++ call), with
// Python-style binding of positional and keyword arguments.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/enums.h"
#include "core/rettype.h"
#include "core/value.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

class Device;

// One entry of `_cmd_list`: a command text (or bytes for a byte command) and how its reply
// is decoded.
struct CmdEntry {
    Value command;
    RspType rsp = RspType::RSP_STRING;
};
using CmdList = std::map<std::string, CmdEntry>;

// The text that joins a parameter to a command: bool "1"/"0", int decimal, float in its
// shortest form, text as given, a list or tuple of those joined by ",". Throws ValueError
// for text with a control character (it could start another command) and TypeError for
// other kinds.
std::string paramText(const Value& v);

// One parameter of an operation: its name, its default (none: required), and how an int
// past 64 bits is taken (only int parameters read it).
struct Param {
    std::string name;
    std::optional<Value> def;
    pytext::IntRule ints = pytext::IntRule::Raise;

    Param(const char* n) : name(n) {}
    Param(std::string n, std::optional<Value> d = std::nullopt,
          pytext::IntRule r = pytext::IntRule::Raise)
        : name(std::move(n)), def(std::move(d)), ints(r) {}
};
// A board, channel or chain number: a value past 64 bits saturates, so the driver refuses
// it as outside the device instead of raising OverflowError.
inline Param addressArg(const char* name, std::optional<Value> def = std::nullopt) {
    return Param(name, std::move(def), pytext::IntRule::Saturate);
}
// The parameter type of a number of steps a device takes whole: a fraction is refused
// (pytext::toWholeSteps), never cut.
struct WholeSteps {
    int64_t value = 0;
};
// What an operation hands back: a result record or a plain value.
using MethodResult = std::variant<RetType, Value>;
using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;

// An object the core calls by name itself (a table manager a driver made), so such calls
// need no host.
class CallableByName {
  public:
    virtual ~CallableByName() = default;
    virtual MethodResult callByName(const std::string& name, const Args& args,
                                    const Kwargs& kwargs) = 0;
};

struct Method {
    std::string name;
    std::vector<Param> params;
    // Refused on a device started with custom calibration.
    bool guarded = false;
    // Called with the bound arguments; an in-out parameter's slot holds its new value
    // afterwards.
    std::function<MethodResult(Device&, Args&)> call;
    std::string doc;
    // Parameters the operation changes in place (the caller's containers get the changes).
    std::vector<std::size_t> inOut;
    // Python type hints of the parameters (in order) and of the answer, from the C++
    // types; "Any" where several kinds are accepted. For signatures and stubs.
    std::vector<std::string> paramHints;
    std::string resultHint = "Any";
    // Answers with a result record (or may): a number out of range for a parameter
    // (OutOfRange) is then refused as ERROR_INVALID_PARAMETER instead of raised.
    bool answersResult = false;
};

// Operations that forward to a table manager the device holds in an attribute: which
// attribute, the manager's class name in Python, and the operations, in declared order.
struct DelegateGroup {
    std::string attribute;
    std::string managerClass;
    std::vector<std::string> names;
};

// Python's binding rules: positional first, then keywords by name, then defaults. Throws
// TypeError with Python's messages ("f() missing 1 required positional argument: 'x'").
Args bindArguments(const Method& m, const Args& positional, const Kwargs& keywords);

class MethodTable {
  public:
    MethodTable() = default;
    void add(Method m);
    const Method* find(const std::string& name) const;
    std::vector<std::string> names() const;
    // Gives operations already added their documentation text; an unknown name is
    // ValueError, so the texts cannot outlive their operations.
    void document(std::initializer_list<std::pair<const char*, const char*>> docs);
    // Marks operations already added as delegates to the manager in `attribute`.
    void addDelegates(DelegateGroup group);
    const std::vector<DelegateGroup>& delegates() const { return delegates_; }

  private:
    std::map<std::string, Method> methods_;
    std::vector<DelegateGroup> delegates_;
};

// The answer of a guarded operation on a device started with custom calibration.
RetType customCalibrationRefusal(const std::string& method);

}  // namespace qrn::devices
