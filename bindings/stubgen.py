"""Writes the package's type stubs (.pyi) from the built extension.

Run by the build after the extension links: the package's Python sources and the fresh
extension are put together in a scratch directory and imported, and every public module
gets a stub from what it holds. Driver classes list their operations as the extension's
operation lists declare them (names, kinds, defaults, type hints, texts), so the stubs
cannot drift from the operations.

    python stubgen.py --package python/qrncore --native build/.../_native.so --out DIR
"""

import argparse
import collections.abc
import enum
import importlib
import inspect
import os
import pkgutil
import re
import shutil
import sys
import tempfile
import types
import typing

BUILTIN_TYPES = {"int", "str", "float", "bool", "bytes", "bytearray", "complex", "list", "dict",
                 "tuple", "set", "frozenset", "object", "type", "range", "slice", "memoryview"}
# Special methods worth declaring; the others come from object.
KEPT_DUNDERS = {"__init__", "__call__", "__getitem__", "__setitem__", "__delitem__", "__len__",
                "__iter__", "__contains__", "__enter__", "__exit__", "__eq__", "__lt__",
                "__le__", "__gt__", "__ge__", "__hash__", "__bool__", "__int__", "__index__",
                "__getattr__", "__str__", "__repr__", "__next__"}
_NATIVE_HEAD = re.compile(r"^(\w+)\((.*)\)(?:\s*->\s*(.*))?$")


class _Text(str):
    """A fragment of stub text that inspect prints as it is (annotation or default)."""

    def __repr__(self):
        return str(self)


ELLIPSIS = _Text("...")


def public_modules(package):
    """The package and its public submodules, by name."""
    names = [package.__name__]
    for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
        parts = info.name.split(".")
        if any(p.startswith("_") for p in parts[1:]) or not _is_source(info):
            continue
        names.append(info.name)
    return sorted(names)


def _is_source(info):
    """A Python module or package (not a shared library that sits in the package)."""
    spec = info.module_finder.find_spec(info.name.rpartition(".")[2])
    return info.ispkg or (spec is not None and (spec.origin or "").endswith(".py"))


def is_public_module(name):
    return name.split(".")[0] == "qrncore" and not any(
        p.startswith("_") for p in name.split(".")[1:])


def split_top(text, sep=","):
    """`text` split at `sep` outside brackets."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


class ModuleStub:
    """The text of one module's stub, with the imports its annotations need."""

    def __init__(self, module, public):
        self.module = module
        self.public = public
        self.imports = set()       # "import x" lines
        self.from_imports = {}     # alias -> (module, name)
        self.body = []
        self.private = []          # classes public nowhere, defined in this stub
        self._naming = ""

    # ---- names of classes and annotations --------------------------------------------------
    def home_of(self, cls):
        """The public module that defines `cls` (its __module__, where it is reachable);
        None when the class lives nowhere public (it is then defined where met)."""
        mod = getattr(cls, "__module__", None) or ""
        if not is_public_module(mod) or mod not in self.public:
            return None
        try:
            found = getattr(importlib.import_module(mod), cls.__qualname__.split(".")[0])
        except (ImportError, AttributeError):
            return None
        return mod if found is cls else None

    def ref(self, cls):
        """A name for the class `cls` in this stub."""
        if cls is type(None):
            return "None"
        if cls is typing.Any:
            return "Any"
        mod = getattr(cls, "__module__", "")
        name = getattr(cls, "__qualname__", getattr(cls, "__name__", "Any"))
        if mod == "builtins":
            return name if name in BUILTIN_TYPES or name == "NoneType" else "Any"
        if mod.split(".")[0] != "qrncore":
            if "<" in name or not mod:
                return "Any"
            self.imports.add(mod)
            return f"{mod}.{name}"
        home = self.home_of(cls)
        if home is None:
            # Public nowhere (a base that only the extension names): defined here.
            if cls not in self.private and self.module.__dict__.get(cls.__name__) is not cls:
                self.private.append(cls)
            return cls.__name__
        if home == self.module.__name__ and self.module.__dict__.get(cls.__name__) is cls:
            return cls.__name__
        local = self.module.__dict__.get(cls.__name__)
        alias = cls.__name__ if local is cls else f"_{home.replace('.', '_')}_{cls.__name__}"
        self.from_imports[alias] = (home, cls.__name__)
        return alias

    def annotation(self, ann):
        """The stub text of a type hint object."""
        if ann is inspect.Parameter.empty or ann is inspect.Signature.empty:
            return None
        if ann is None or ann is type(None):
            return "None"
        if ann is typing.Any:
            return "Any"
        if ann is Ellipsis:
            return "..."
        if isinstance(ann, str):
            return "Any"
        if isinstance(ann, list):
            return "[" + ", ".join(self.annotation(a) or "Any" for a in ann) + "]"
        origin = typing.get_origin(ann)
        if origin in (typing.Union, types.UnionType):
            return " | ".join(self.annotation(a) or "Any" for a in typing.get_args(ann))
        if origin is not None:
            args = typing.get_args(ann)
            base = self.ref(origin) if isinstance(origin, type) else "Any"
            if base == "Any" or not args:
                return base
            if origin is collections.abc.Callable:
                params, result = args[0], args[-1]
                head = "..." if params is Ellipsis else self.annotation(list(params))
                return f"{base}[{head}, {self.annotation(result)}]"
            return f"{base}[{', '.join(self.annotation(a) or 'Any' for a in args)}]"
        if isinstance(ann, type):
            return self.ref(ann)
        return "Any"

    def native_type(self, text):
        """A type a native method's own description names, as stub text."""
        text = text.strip()
        alternatives = split_top(text, "|")
        if len(alternatives) > 1:
            return " | ".join(self.native_type(a) for a in alternatives)
        if text in ("None", "NoneType"):
            return "None"
        if text == "object":
            return "Any"
        if "[" in text:
            head = text[:text.index("[")]
            base = self.native_type(head)
            return base if base in ("Any",) else base + "[Any]" if base in (
                "list", "set", "frozenset", "collections.abc.Sequence",
                "collections.abc.Iterable") else base if base != "dict" else "dict[Any, Any]"
        if text in BUILTIN_TYPES:
            return {"list": "list[Any]", "dict": "dict[Any, Any]", "tuple": "tuple[Any, ...]",
                    "set": "set[Any]"}.get(text, text)
        if "." in text:
            mod, _, name = text.rpartition(".")
            if mod in ("typing", "collections.abc", "os", "pathlib", "enum"):
                self.imports.add(mod)
                return text
            try:
                obj = getattr(importlib.import_module(mod), name)
            except (ImportError, AttributeError, ValueError):
                return "Any"
            return self.ref(obj) if isinstance(obj, type) else "Any"
        return "Any"

    # ---- signatures -------------------------------------------------------------------------
    def signature_text(self, sig, first=None):
        """`sig` as stub text; `first` is prepended (self, cls) when not there already."""
        params = []
        for p in sig.parameters.values():
            ann = self.annotation(p.annotation)
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and ann is None:
                ann = "Any"
            params.append(p.replace(
                annotation=_Text(ann) if ann else p.empty,
                default=ELLIPSIS if p.default is not p.empty else p.empty))
        if first and (not params or params[0].name != first):
            params.insert(0, inspect.Parameter(first, inspect.Parameter.POSITIONAL_OR_KEYWORD))
        ret = self.annotation(sig.return_annotation)
        if first and ret is None and self._naming == "__init__":
            ret = "None"
        out = inspect.Signature(params, return_annotation=_Text(ret) if ret else
                                inspect.Signature.empty)
        text = str(out)
        return text if ret else text + " -> Any"

    def native_signature(self, func, first):
        """A native function's parameters from its own description; None when unreadable."""
        head = (getattr(func, "__doc__", None) or "").split("\n", 1)[0].strip()
        match = _NATIVE_HEAD.match(head)
        if not match:
            return None
        params, star, kwonly = [], False, []
        for part in split_top(match.group(2)):
            if part in ("/",):
                params.append("/")
                continue
            if part == "*":
                star = True
                params.append("*")
                continue
            name, _, rest = part.partition(":")
            hint, _, default = rest.partition("=")
            name = name.strip()
            if "=" in name:
                name, _, default = name.partition("=")
                name = name.strip()
            hint = self.native_type(hint) if hint.strip() else "Any"
            prefix = "*" if name.startswith("*") else ""
            if name.startswith("**"):
                prefix = "**"
            bare = name.lstrip("*")
            if not bare.isidentifier():
                return None
            text = f"{prefix}{bare}"
            if not (first and not params and bare == first):
                text += f": {hint}"
            if default.strip():
                text += " = ..."
            params.append(text)
            kwonly.append(star)
        if first and (not params or params[0].split(":")[0] != first):
            params.insert(0, first)
        ret = self.native_type(match.group(3)) if match.group(3) else "Any"
        return "(" + ", ".join(params) + f") -> {ret}"

    def function_text(self, name, func, first=None, indent="", note=""):
        self._naming = name
        sig = None
        if not isinstance(func, (types.BuiltinFunctionType, types.MethodDescriptorType,
                                 types.WrapperDescriptorType)) and not _is_native(func):
            try:
                sig = self.signature_text(inspect.signature(func), first)
            except (TypeError, ValueError):
                sig = None
        if sig is None:
            sig = self.native_signature(func, first)
        if sig is None:
            ret = "None" if name == "__init__" else "Any"
            sig = f"({first + ', ' if first else ''}*args: Any, **kwargs: Any) -> {ret}"
        return f"{indent}def {name}{sig}: ...{note}"

    # ---- classes ----------------------------------------------------------------------------
    def class_text(self, name, cls):
        if typing.is_typeddict(cls):
            lines = [f"class {name}(TypedDict, total={cls.__total__}):"]
            self.from_imports.setdefault("TypedDict", ("typing", "TypedDict"))
            for field, hint in cls.__annotations__.items():
                lines.append(f"    {field}: {self.annotation(hint) or 'Any'}")
            return lines
        if isinstance(cls, enum.EnumMeta):
            return self.enum_text(name, cls)
        bases = [self.ref(b) for b in cls.__bases__
                 if b is not object and getattr(b, "__module__", "") != "pybind11_builtins"]
        bases = [b for b in bases if b != "Any"]
        lines = [f"class {name}{'(' + ', '.join(bases) + ')' if bases else ''}:"]
        doc = getattr(cls, "__doc__", None)
        if isinstance(doc, str) and doc.strip() and doc is not getattr(cls.__base__, "__doc__", 0):
            lines.append(f"    {_docstring(doc)}")
        done = set()
        for attr, value in sorted(cls.__dict__.items()):
            if (attr.startswith("__") and attr not in KEPT_DUNDERS) or \
                    attr.startswith("_pybind11"):
                continue
            if attr == "__getattr__" and _is_device_class(cls):
                continue  # the operations are listed below
            done.add(attr)
            lines.extend(self.member_text(attr, value, cls))
        if _is_device_class(cls):
            lines.extend(self.operations_text(cls, done))
        if len(lines) == 1:
            lines.append("    ...")
        return lines

    def member_text(self, attr, value, cls):
        if isinstance(value, staticmethod):
            return ["    @staticmethod", self.function_text(attr, value.__func__, None, "    ")]
        if isinstance(value, classmethod):
            return ["    @classmethod", self.function_text(attr, value.__func__, "cls", "    ")]
        if isinstance(value, property):
            hint = "Any"
            if value.fget is not None:
                sig = self.native_signature(value.fget, "self")
                if sig:
                    hint = sig.rsplit("->", 1)[1].strip()
                else:
                    try:
                        hint = self.annotation(inspect.signature(value.fget).return_annotation) \
                            or "Any"
                    except (TypeError, ValueError):
                        pass
            return [f"    {attr}: {hint}"]
        if callable(value) and not isinstance(value, type):
            if _is_device_operation(value):
                return []
            # A subclass may replace a method with another parameter list.
            note = ""
            if not attr.startswith("__") and any(
                    attr in base.__dict__ or (_is_device_class(base) and attr in _entry_names(base))
                    for base in cls.__mro__[1:]):
                note = "  # type: ignore[override]"
            return [self.function_text(attr, value, "self", "    ", note)]
        if isinstance(value, type):
            return [f"    {attr}: type[{self.ref(value)}]"]
        return [f"    {attr}: {self.value_type(value)}"]

    def operations_text(self, cls, done):
        native = importlib.import_module("qrncore._native")
        lines = ["    # ---- operations ----"]
        inherited = set()
        for base in cls.__mro__[1:]:
            if _is_device_class(base):
                inherited.update(name for name, *_ in native._operation_entries(base))
        for name, _kind, sig, doc in native._operation_entries(cls):
            if name in done or name in _inherited_attributes(cls):
                continue
            # An edition may replace an inherited operation with another parameter list.
            note = "  # type: ignore[override]" if name in inherited else ""
            lines.append(self.function_text(name, _Signed(sig), "self", "    ")[:-len(" ...")]
                         + note)
            lines.append(f"        {_docstring(doc)}")
        return lines

    def enum_text(self, name, cls):
        base = next(f"enum.{b.__name__}" for b in cls.__mro__
                    if b in (enum.IntFlag, enum.Flag, enum.IntEnum, enum.Enum))
        self.imports.add("enum")
        lines = [f"class {name}({base}):"]
        for member_name, member in cls.__members__.items():
            if member.name != member_name:
                continue
            value = member.value
            lines.append(f"    {member_name} = {value!r}" if isinstance(value, (int, str))
                         else f"    {member_name} = ...")
        if len(lines) == 1:
            lines.append("    ...")
        return lines

    def value_type(self, value):
        if isinstance(value, enum.Enum):
            return self.ref(type(value))
        t = type(value)
        if t.__module__ == "builtins" and t.__name__ in BUILTIN_TYPES:
            return {"list": "list[Any]", "dict": "dict[Any, Any]",
                    "tuple": "tuple[Any, ...]"}.get(t.__name__, t.__name__)
        return "Any"

    # ---- the module -------------------------------------------------------------------------
    def render(self):
        mod = self.module
        for name, value in sorted(vars(mod).items()):
            if name.startswith("__") and name not in ("__version__",):
                continue
            if isinstance(value, types.ModuleType):
                if is_public_module(value.__name__):
                    parent, _, leaf = value.__name__.rpartition(".")
                    self.body.append(f"from {parent} import {leaf} as {name}")
                continue
            if isinstance(value, type) or isinstance(value, enum.EnumMeta):
                home = self.home_of(value)
                if home is not None and home != mod.__name__:
                    self.from_imports[name] = (home, value.__name__)
                elif value.__module__.split(".")[0] != "qrncore" and value.__module__ != "builtins":
                    if "<" not in value.__qualname__:
                        self.from_imports[name] = (value.__module__, value.__qualname__)
                elif value.__module__ != "builtins":
                    self.body.extend(self.class_text(name, value))
                continue
            if callable(value):
                fmod = getattr(value, "__module__", None) or ""
                if name.startswith("_") and fmod.startswith("qrncore._"):
                    continue  # a private helper the module uses itself
                qualname = getattr(value, "__qualname__", "")
                if fmod != mod.__name__ and is_public_module(fmod) and \
                        getattr(importlib.import_module(fmod), name, None) is value:
                    self.from_imports[name] = (fmod, name)
                elif fmod and fmod.split(".")[0] not in ("qrncore", "builtins") and \
                        "<" not in qualname and "." not in qualname:
                    self.from_imports[name] = (fmod, qualname)
                else:
                    self.body.append(self.function_text(name, value))
                continue
            self.body.append(f"{name}: {self.value_type(value)}")
        done = 0
        while done < len(self.private):
            cls = self.private[done]
            self.body.extend(self.class_text(cls.__name__, cls))
            done += 1
        head = ["# Generated at build time from the package and its operation lists; do not edit.",
                "from typing import Any"]
        head += [f"import {m}" for m in sorted(self.imports)]
        for alias, (module, name) in sorted(self.from_imports.items()):
            if module == mod.__name__:
                continue
            head.append(f"from {module} import {name} as {alias}")
        if "__all__" in vars(mod):
            head.append(f"__all__ = {list(mod.__all__)!r}")
        return "\n".join(head + [""] + self.body) + "\n"


class _Signed:
    """Something whose signature is the given one (an operation entry's)."""

    def __init__(self, sig):
        self.__signature__ = sig

    def __call__(self, *args, **kwargs):
        raise NotImplementedError


def _docstring(doc):
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if "\n" in text:
        text = "\n".join(("        " + line) if line else "" for line in text.split("\n"))
        text = text.lstrip()
    return f'"""{text}"""'


def _is_native(func):
    return type(func).__name__ in ("builtin_function_or_method", "instancemethod") or (
        isinstance(func, types.MethodType) and _is_native(func.__func__))


def _is_device_class(cls):
    device = importlib.import_module("qrncore.vkldev.device").Device
    return isinstance(cls, type) and issubclass(cls, device)


def _entry_names(cls):
    native = importlib.import_module("qrncore._native")
    return {name for name, *_ in native._operation_entries(cls)}


def _is_device_operation(value):
    return type(value).__name__ == "_DeviceOperation"


def _inherited_attributes(cls):
    """Names a base class holds as real attributes: the base's stub declares them."""
    names = set()
    for base in cls.__mro__[1:]:
        names.update(n for n, v in base.__dict__.items() if not n.startswith("__"))
    return names


def write_stubs(out):
    import qrncore
    public = public_modules(qrncore)
    # The private extension: its names are typed where the public modules re-export them.
    with open(os.path.join(out, "_native.pyi"), "w", encoding="utf-8") as f:
        f.write("from typing import Any\n\ndef __getattr__(name: str) -> Any: ...\n")
    for name in public:
        module = importlib.import_module(name)
        text = ModuleStub(module, public).render()
        rel = name.split(".")[1:]
        is_package = hasattr(module, "__path__")
        path = os.path.join(out, *rel, "__init__.pyi") if is_package else \
            os.path.join(out, *rel[:-1], rel[-1] + ".pyi")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the package's type stubs.")
    parser.add_argument("--package", required=True, help="the package's source directory")
    parser.add_argument("--native", required=True, help="the built extension module")
    parser.add_argument("--extra", action="append", default=[],
                        help="a file to put beside the extension (repeatable)")
    parser.add_argument("--out", required=True, help="where the .pyi files go")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as scratch:
        pkg = os.path.join(scratch, "qrncore")
        shutil.copytree(args.package, pkg, ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
        for f in [args.native] + args.extra:
            shutil.copy2(f, pkg)
        sys.path.insert(0, scratch)
        os.makedirs(args.out, exist_ok=True)
        write_stubs(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
