// The control engine as Python calls it: the configurations a caller hands in come back
// with their corrected phases, as the core's engine writes them into its own copies.
#include "bindings.h"
#include "core/errors.h"
#include "core/log.h"
#include "devices/base.h"
#include "devices/wavix/wavix.h"

namespace qrnpy {

namespace {

using qrn::Value;
using qrn::devices::Args;
using qrn::devices::Kwargs;
using qrn::devices::Wavix;

// Kinds are compared before values, so a leaf whose kind changed counts as different even where ==
// would call the two equal.
bool sameLeaf(const Value& a, const Value& b) {
    return a.kind() == b.kind() && a == b;
}

// Writes into `target` (the caller's object) every leaf where `after` differs from
// `before`; both values were read from `target`, so their shapes match it.
void writeBack(py::handle target, const Value& before, const Value& after) {
    if (after.isDict() && before.isDict()) {
        for (const auto& [key, value] : after.asDict()) {
            // A key found only in `after` has no counterpart to descend into and is passed over,
            // so the walk stays within the shape the caller handed in.
            const Value* old = before.asDict().find(key);
            if (old) writeBack(target[toPy(key)], *old, value);
        }
    } else if ((after.isList() || after.isTuple()) && (before.isList() || before.isTuple())) {
        const auto& a = after.items();
        const auto& b = before.items();
        // The shorter length bounds the walk, so neither side is read past its end. Nested
        // containers are entered rather than replaced, which keeps the caller's own inner lists.
        // With before [0, 10] and after [0, 12], only index 1 is assigned.
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            bool container = a[i].isDict() || a[i].isList() || a[i].isTuple();
            if (container)
                writeBack(target[py::int_(i)], b[i], a[i]);
            else if (!sameLeaf(a[i], b[i]))
                target[py::int_(i)] = toPy(a[i]);
        }
    }
}

// Takes one of two routes. A list of configurations is bound and run here, so that the copies the
// engine changes can be compared and written back; anything else goes through the generic invoke,
// with nothing to write back.
py::object setDeviceControl(py::object self, py::args args, py::kwargs kwargs) {
    Wavix& w = self.cast<Wavix&>();
    Args a;
    for (py::handle h : args) a.push_back(fromPy(h));
    Kwargs kw;
    for (auto item : kwargs) kw.emplace_back(item.first.cast<std::string>(), fromPy(item.second));
    // `args` does not include self, so index 2 is the third argument as Python callers write it.
    // This keeps the caller's own object, since the values made by fromPy cannot carry changes
    // back.
    py::object given = py::len(args) > 2                  ? py::object(args[2])
                       : kwargs.contains("refConfigList") ? py::object(kwargs["refConfigList"])
                                                          : py::object(py::none());
    if (!PyList_Check(given.ptr())) {
        qrn::devices::MethodResult r;
        {
            // Declared before the release, so it is built with the GIL held and, as locals go in
            // reverse order, destroyed after the GIL is back.
            qrn::LogLevelSnapshot levels;
            py::gil_scoped_release release;
            r = w.invoke("_setDeviceControl", a, kw);
        }
        return py::cast(std::get<qrn::RetType>(std::move(r)));
    }
    const qrn::devices::Method* m = w.methodTable().find("_setDeviceControl");
    Args bound = qrn::devices::bindArguments(*m, a, kw);
    // This route calls setDeviceControl directly instead of through invoke, so the custom
    // calibration guard is applied here, before anything is run.
    if (m->guarded && w.customCalibration()) {
        qrn::RetType refusal = qrn::devices::customCalibrationRefusal(m->name);
        w.logger().error("%s", {refusal.msg});
        return py::cast(refusal);
    }
    // `before` stays untouched as the reference for the comparison, while `refs` is the copy the
    // engine writes into.
    const qrn::List before(bound[2].items().begin(), bound[2].items().end());
    qrn::List refs = before;
    qrn::RetType ret;
    {
        qrn::LogLevelSnapshot levels;
        py::gil_scoped_release release;
        ret = w.setDeviceControl(bound[0], bound[1].asInt(), &refs);
    }
    // Corrected phases stay with the caller also when the call failed half-way.
    for (std::size_t k = 0; k < refs.size() && k < before.size(); ++k) {
        const Value key("PHASE");
        const Value* old = before[k].isDict() ? before[k].asDict().find(key) : nullptr;
        const Value* now = refs[k].isDict() ? refs[k].asDict().find(key) : nullptr;
        // Only PHASE goes back, and only where the configuration had it before and after the call.
        // Other fields the engine changed in its copy do not reach the caller.
        if (old && now) writeBack(given[py::int_(k)][toPy(key)], *old, *now);
    }
    return py::cast(ret);
}

}  // namespace

void bindWavixEngine(py::module_& m, py::module_&) {
    py::object cls = m.attr("Wavix");
    py::setattr(
        cls, "_setDeviceControl",
        py::cpp_function(&setDeviceControl, py::name("_setDeviceControl"), py::is_method(cls),
                         "Reference CaliTable & AAKitTable to check current/passing UI "
                         "config(s), then send SCPI cmd to device"));
}

}  // namespace qrnpy
