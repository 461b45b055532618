"""Native methods as help(), inspect and editors show them: each gets a Python face with
its real signature (parameter names, defaults, type hints) and text, and passes every call
on to the native method unchanged."""

import collections.abc
import inspect
import os
import re
import typing

# "name(self: T, a: T = default, ...) -> R", as native methods describe themselves.
_NATIVE_HEAD = re.compile(r"^\w+\((.*)\)(?:\s*->.*)?$")


def _native_names(func):
    """The parameter names of a native method's own description; None when unreadable."""
    match = _NATIVE_HEAD.match((func.__doc__ or "").split("\n", 1)[0].strip())
    if not match:
        return None
    names, depth, part = [], 0, ""
    for ch in match.group(1) + ",":
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            if part.strip():
                names.append(re.split(r"[:=]", part)[0].strip().lstrip("*"))
            part = ""
        else:
            part += ch
    return names


def signature_of(params, namespace):
    """The inspect.Signature that `params` ("(a: int, b: str = 'x') -> R") declares, its
    hints and defaults evaluated in `namespace` (Any, Callable and os are there too)."""
    scope = {"Any": typing.Any, "Callable": collections.abc.Callable, "os": os, **namespace}
    exec(f"def _declared{params}: pass", scope)  # noqa: S102 - our own declarations
    return inspect.signature(scope["_declared"])


def _signed(cls, name, native, signature, doc):
    def method(self, /, *args, **kwargs):
        return native(self, *args, **kwargs)

    method.__name__ = name
    method.__qualname__ = f"{cls.__name__}.{name}"
    method.__module__ = cls.__module__
    method.__signature__ = signature
    method.__doc__ = doc
    return method


def sign_methods(cls, namespace):
    """Gives the native methods that `cls._method_signatures` declares (name -> (parameter
    list, text)) their Python face. A declaration whose names differ from the native
    method's is an error of the package, raised at import."""
    for name, (params, doc) in cls._method_signatures.items():
        native = cls.__dict__[name]
        signature = signature_of(params, namespace)
        names = _native_names(getattr(cls, name))
        if names is not None and names != list(signature.parameters):
            raise TypeError(f"{cls.__name__}.{name}: declared parameters "
                            f"{list(signature.parameters)} differ from {names}")
        setattr(cls, name, _signed(cls, name, native, signature, doc))


def describe_operation(method, cls, name):
    """Gives `method` (a Python method standing for the operation `name` of the driver
    class `cls`) the signature and text of that operation's entry."""
    from ._native import _operation_entries

    for entry, _kind, sig, doc in _operation_entries(cls):
        if entry == name:
            self_param = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
            method.__signature__ = sig.replace(parameters=[self_param, *sig.parameters.values()])
            method.__doc__ = doc
            return method
    raise ValueError(f"{cls.__name__} has no operation {name!r}")


def sign_operations(cls, *names):
    """Gives the native methods `names` of the driver class `cls`, bound beside its operation
    list, the signature and text of their operation entries."""
    for name in names:
        method = _signed(cls, name, cls.__dict__[name], None, None)
        setattr(cls, name, describe_operation(method, cls, name))
