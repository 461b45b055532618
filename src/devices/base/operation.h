// Typed operation entries: a family declares each operation once, with its Python name,
// the C++ member (or a callable taking the family first), its parameters and defaults:
//
//     op("setChannelPhaseStep", &Wavix::setChannelPhaseStep,
//        {addressArg("channel"), "phase_step", addressArg("board", -1)})
//
// Each argument is converted by the C++ parameter type it lands in (ArgConv below), so
// Python's conversion rules and their texts live here only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/device.h"
#include "devices/base/method_table.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

// ---- argument conversion by C++ type ----------------------------------------------------
// ArgConv<T>::hold(slot, param) reads the bound argument (throwing Python's errors),
// pass(held) hands it to the call, after(held, slot) writes an in-out value back.
template <class T, class = void>
struct ArgConv;

// The value as given: for parameters that accept several kinds, the operation checks.
template <>
struct ArgConv<Value> {
    using Held = const Value*;
    static Held hold(Value& v, const Param&) { return &v; }
    static const Value& pass(Held h) { return *h; }
};

template <>
struct ArgConv<int64_t> {
    using Held = int64_t;
    static Held hold(Value& v, const Param& p) { return pytext::toInt(v, p.name, p.ints); }
    static int64_t pass(Held h) { return h; }
};

template <>
struct ArgConv<WholeSteps> {
    using Held = WholeSteps;
    static Held hold(Value& v, const Param& p) { return {pytext::toWholeSteps(v, p.name)}; }
    static WholeSteps pass(Held h) { return h; }
};

// Truthiness, as Python's `if x:`.
template <>
struct ArgConv<bool> {
    using Held = bool;
    static Held hold(Value& v, const Param&) { return py::truthy(v); }
    static bool pass(Held h) { return h; }
};

// An int of any size, for operations that check its range themselves.
template <>
struct ArgConv<pytext::AnyInt> {
    using Held = pytext::AnyInt;
    static Held hold(Value& v, const Param& p) { return pytext::AnyInt(pytext::intOf(v, p.name)); }
    static const pytext::AnyInt& pass(const Held& h) { return h; }
};

// float() of a number, an int past 64 bits included.
template <>
struct ArgConv<double> {
    using Held = double;
    static Held hold(Value& v, const Param& p) { return pytext::toReal(v, p.name); }
    static double pass(Held h) { return h; }
};

template <>
struct ArgConv<std::string> {
    using Held = const std::string*;
    static Held hold(Value& v, const Param& p) {
        if (!v.isStr()) pytext::wrongType(p.name, "str", v);
        return &v.asStr();
    }
    static const std::string& pass(Held h) { return *h; }
};

// A list or tuple as its items; None as no items.
template <>
struct ArgConv<List> {
    using Held = List;
    static Held hold(Value& v, const Param& p) {
        if (v.isNone()) return List();
        if (!v.isList() && !v.isTuple()) pytext::wrongType(p.name, "a list", v);
        return List(v.items().begin(), v.items().end());
    }
    static const List& pass(const Held& h) { return h; }
};

// In-out list: None passes no list; otherwise the operation changes a copy, which goes
// back into the argument's slot for the caller to take over.
template <>
struct ArgConv<List*> {
    using Held = std::optional<List>;
    static Held hold(Value& v, const Param& p) {
        if (v.isNone()) return std::nullopt;
        return ArgConv<List>::hold(v, p);
    }
    static List* pass(Held& h) { return h ? &*h : nullptr; }
    static void after(Held& h, Value& slot) {
        if (h) slot = Value(std::move(*h));
    }
};

// None as nothing, anything else converted as T.
template <class T>
struct ArgConv<std::optional<T>> {
    using Held = std::optional<typename ArgConv<T>::Held>;
    static Held hold(Value& v, const Param& p) {
        if (v.isNone()) return std::nullopt;
        return ArgConv<T>::hold(v, p);
    }
    static std::optional<T> pass(const Held& h) {
        if (!h) return std::nullopt;
        return T(ArgConv<T>::pass(*h));
    }
};

// A member of the enumeration E (its Python class), nothing else.
template <class E>
struct ArgConv<E, std::enable_if_t<std::is_enum_v<E>>> {
    using Held = E;
    static Held hold(Value& v, const Param& p) {
        const EnumInfo* info = enumInfoOf(E{});
        if (!v.isEnum() || v.asEnum().type != info || !info->memberName(v.asEnum().value))
            pytext::wrongType(p.name, "a " + info->name + " member", v);
        return static_cast<E>(v.asEnum().value);
    }
    static E pass(Held h) { return h; }
};

template <class T>
using ConvOf = ArgConv<std::remove_cv_t<std::remove_reference_t<T>>>;

template <class C, class = void>
struct HasAfter : std::false_type {};
template <class C>
struct HasAfter<C, std::void_t<decltype(&C::after)>> : std::true_type {};

// ---- type hints by C++ type, for signatures and stubs ----------------------------------
template <class T>
std::string hintOf();

template <class T>
struct CompositeHint {
    static constexpr bool known = false;
};
template <class T>
struct CompositeHint<std::optional<T>> {
    static constexpr bool known = true;
    static std::string text() { return hintOf<T>() + " | None"; }
};
template <class... T>
struct CompositeHint<std::tuple<T...>> {
    static constexpr bool known = true;
    static std::string text() {
        std::string out;
        ((out += (out.empty() ? "" : ", ") + hintOf<T>()), ...);
        return "tuple[" + out + "]";
    }
};
template <class A, class B>
struct CompositeHint<std::pair<A, B>> : CompositeHint<std::tuple<A, B>> {};

// "Any" where a generic Value takes several kinds.
template <class T>
std::string hintOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, pytext::AnyInt> ||
                  std::is_same_v<U, WholeSteps>)
        return "int";
    else if constexpr (std::is_same_v<U, bool>)
        return "bool";
    else if constexpr (std::is_same_v<U, double>)
        return "float";
    else if constexpr (std::is_same_v<U, std::string>)
        return "str";
    else if constexpr (std::is_same_v<U, RetType>)
        return "RetType";
    else if constexpr (std::is_void_v<U>)
        return "None";
    else if constexpr (std::is_same_v<U, List>)
        return "Sequence[Any] | None";
    else if constexpr (std::is_same_v<U, List*>)
        return "list[Any] | None";
    else if constexpr (std::is_enum_v<U>)
        return enumInfoOf(U{})->name;
    else if constexpr (CompositeHint<U>::known)
        return CompositeHint<U>::text();
    else
        return "Any";
}

// ---- results --------------------------------------------------------------------------
inline MethodResult toResult(RetType r) {
    return r;
}
inline MethodResult toResult(Value v) {
    return v;
}
inline MethodResult toResult(MethodResult r) {
    return r;
}
template <class... T>
MethodResult toResult(const std::tuple<T...>& t) {
    return std::apply([](const auto&... x) { return Value::tuple({Value(x)...}); }, t);
}
template <class A, class B>
MethodResult toResult(const std::pair<A, B>& p) {
    return Value::tuple({Value(p.first), Value(p.second)});
}

namespace detail {

template <class D, class... P, class F, std::size_t... I>
MethodResult callConverted(F&& f, Device& dev, Args& a, const std::vector<Param>& params,
                           std::index_sequence<I...>) {
    // Braced initialisation converts left to right: the first bad argument is reported.
    std::tuple<typename ConvOf<P>::Held...> held{ConvOf<P>::hold(a[I], params[I])...};
    D& d = static_cast<D&>(dev);
    using R = std::invoke_result_t<F, D&, P...>;
    auto finish = [&] {
        (
            [&] {
                if constexpr (HasAfter<ConvOf<P>>::value) ConvOf<P>::after(std::get<I>(held), a[I]);
            }(),
            ...);
    };
    try {
        if constexpr (std::is_void_v<R>) {
            f(d, ConvOf<P>::pass(std::get<I>(held))...);
            finish();
            return Value();
        } else {
            MethodResult r = toResult(f(d, ConvOf<P>::pass(std::get<I>(held))...));
            finish();
            return r;
        }
    } catch (const Stop&) {
        // The caller's in-out values as a failure at that point leaves them: changed so far.
        finish();
        throw;
    }
}

template <class... P>
std::vector<std::size_t> inOutOf() {
    std::vector<std::size_t> out;
    std::size_t i = 0;
    ((HasAfter<ConvOf<P>>::value ? out.push_back(i++) : void(++i)), ...);
    return out;
}

template <class D, class... P, class F>
Method makeMethod(std::string name, F f, std::vector<Param> params, bool guarded) {
    if (params.size() != sizeof...(P))
        raise(Error::Kind::ValueError, name + ": " + std::to_string(params.size()) +
                                           " parameter names for " + std::to_string(sizeof...(P)) +
                                           " parameters");
    Method m;
    m.name = std::move(name);
    m.params = std::move(params);
    m.guarded = guarded;
    m.inOut = inOutOf<P...>();
    m.paramHints = {hintOf<P>()...};
    using R = std::invoke_result_t<F, D&, P...>;
    m.resultHint = hintOf<R>();
    m.answersResult = std::is_same_v<R, RetType> || std::is_same_v<R, MethodResult>;
    m.call = [f = std::move(f), ps = m.params](Device& d, Args& a) -> MethodResult {
        return callConverted<D, P...>(f, d, a, ps, std::index_sequence_for<P...>{});
    };
    return m;
}

// The parameters of a callable's call operator after its first (the device).
template <class Sig>
struct Callable;
template <class C, class R, class D, class... P>
struct Callable<R (C::*)(D&, P...) const> {
    using Dev = D;
    template <class F>
    static Method make(std::string name, F f, std::vector<Param> ps, bool g) {
        return makeMethod<D, P...>(std::move(name), std::move(f), std::move(ps), g);
    }
};

}  // namespace detail

// Whether an operation is refused on a device started with custom calibration.
enum class Guard { None, CustomCalibration };

// A member function of the family.
template <class D, class R, class... P>
Method op(std::string name, R (D::*fn)(P...), std::vector<Param> params,
          Guard guard = Guard::None) {
    auto f = [fn](D& d, auto&&... a) -> R { return (d.*fn)(std::forward<decltype(a)>(a)...); };
    return detail::makeMethod<D, P...>(std::move(name), f, std::move(params),
                                       guard == Guard::CustomCalibration);
}
template <class D, class R, class... P>
Method op(std::string name, R (D::*fn)(P...) const, std::vector<Param> params,
          Guard guard = Guard::None) {
    auto f = [fn](D& d, auto&&... a) -> R { return (d.*fn)(std::forward<decltype(a)>(a)...); };
    return detail::makeMethod<D, P...>(std::move(name), f, std::move(params),
                                       guard == Guard::CustomCalibration);
}
// A callable taking the family first, for an operation whose Python face differs from
// the member's (say why where it is used).
template <class F, class = decltype(&F::operator())>
Method op(std::string name, F f, std::vector<Param> params, Guard guard = Guard::None) {
    return detail::Callable<decltype(&F::operator())>::make(
        std::move(name), std::move(f), std::move(params), guard == Guard::CustomCalibration);
}

}  // namespace qrn::devices
