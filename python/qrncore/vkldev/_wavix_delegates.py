"""Table-manager operations offered on the beamformer-box driver itself: each delegate
forwards its call to the manager the device holds at the moment of the call."""

import ast
import functools
import inspect
import re

from . import VKLTableManager
from .._native import Wavix

# (device attribute holding the manager, manager class, delegated method names), as the
# driver's operation list declares them.
proxy_methods = [(attr, getattr(VKLTableManager, cls_name), list(names))
                 for attr, cls_name, names in Wavix._table_delegates]

# "name(self: T, a: T = default, *, b: T = default) -> R", as native methods describe
# themselves in the first line of their description.
_NATIVE_HEAD = re.compile(r"^\w+(\(.*\))(?:\s*->.*)?$")


def _native_signature(func):
    """The parameter list a native method documents; None when it cannot be read."""
    match = _NATIVE_HEAD.match((func.__doc__ or "").split("\n", 1)[0].strip())
    if not match:
        return None
    try:
        args = ast.parse("def f" + match.group(1) + ": pass").body[0].args
        P = inspect.Parameter
        params = []
        positional = args.posonlyargs + args.args
        defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
        for i, (arg, default) in enumerate(zip(positional, defaults)):
            kind = P.POSITIONAL_ONLY if i < len(args.posonlyargs) else P.POSITIONAL_OR_KEYWORD
            params.append(P(arg.arg, kind, default=P.empty if default is None
                            else ast.literal_eval(default)))
        if args.vararg:
            params.append(P(args.vararg.arg, P.VAR_POSITIONAL))
        for arg, default in zip(args.kwonlyargs, args.kw_defaults):
            params.append(P(arg.arg, P.KEYWORD_ONLY,
                            default=P.empty if default is None else ast.literal_eval(default)))
        if args.kwarg:
            params.append(P(args.kwarg.arg, P.VAR_KEYWORD))
        return inspect.Signature(params)
    except (SyntaxError, ValueError, TypeError):
        return None


def _signature(func):
    try:
        return inspect.signature(func)
    except (TypeError, ValueError):
        return _native_signature(func)


def _proxy_method(src_class, method_name, attr_name):
    """A method forwarding to `<device>.<attr_name>.<method_name>`; the manager and its
    method are looked up at each call, so a replaced manager is the one called."""
    method = getattr(src_class, method_name)

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        return getattr(getattr(self, attr_name), method_name)(*args, **kwargs)

    signature = _signature(method)
    if signature is not None:
        wrapper.__signature__ = signature
    return wrapper


def _attach_delegates(cls, guard):
    from .._signatures import describe_operation

    # Each delegate shows its entry of the operation list: signature and text.
    for attr_name, src_class, names in proxy_methods:
        for name in names:
            method = guard(_proxy_method(src_class, name, attr_name))
            setattr(cls, name, describe_operation(method, cls, name))
