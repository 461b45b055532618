"""The type information the package ships: the py.typed marker, a stub beside every public
module, each driver class's stub listing exactly its operations, and mypy checking a
program that uses the service and a driver against them."""

import ast
import importlib
import inspect
import os
import pkgutil
import subprocess
import sys
import textwrap

import pytest

import qrncore
from qrncore import _native
from qrncore.vkldev.device import Device

PKG = os.path.dirname(qrncore.__file__)


def public_modules():
    names = ["qrncore"]
    for info in pkgutil.walk_packages(qrncore.__path__, "qrncore."):
        if any(p.startswith("_") for p in info.name.split(".")[1:]):
            continue
        spec = info.module_finder.find_spec(info.name.rpartition(".")[2])
        if info.ispkg or spec.origin.endswith(".py"):
            names.append(info.name)
    return names


def stub_path(name):
    module = importlib.import_module(name)
    rel = name.split(".")[1:]
    if hasattr(module, "__path__"):
        return os.path.join(PKG, *rel, "__init__.pyi")
    return os.path.join(PKG, *rel[:-1], rel[-1] + ".pyi")


def stub_tree(name):
    with open(stub_path(name), encoding="utf-8") as f:
        return ast.parse(f.read())


def driver_classes():
    """Every driver class a public module defines, with that module."""
    found = {}
    for name in public_modules():
        for value in vars(importlib.import_module(name)).values():
            if isinstance(value, type) and issubclass(value, Device) and \
                    value.__module__ == name:
                found[value] = name
    return sorted(found.items(), key=lambda item: item[0].__name__)


def stub_classes():
    """Every class the installed stubs define: (module, name) -> (ClassDef, its module's
    imports by alias)."""
    classes = {}
    for name in public_modules():
        tree = stub_tree(name)
        imports = {a.asname or a.name: (node.module, a.name)
                   for node in tree.body if isinstance(node, ast.ImportFrom)
                   for a in node.names}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                classes[(name, node.name)] = (node, imports)
    return classes


def stub_methods(classes, module, cls_name):
    """The functions of a stub class and of its stub bases, nearest first."""
    node, imports = classes[(module, cls_name)]
    found = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
    for base in node.bases:
        if not isinstance(base, ast.Name):
            continue
        home = imports.get(base.id, (module, base.id))
        if (home[0], home[1]) in classes:
            for k, v in stub_methods(classes, home[0], home[1]).items():
                found.setdefault(k, v)
    return found


def test_the_package_is_marked_typed_and_every_public_module_has_a_stub():
    assert os.path.isfile(os.path.join(PKG, "py.typed"))
    missing = [name for name in public_modules() if not os.path.isfile(stub_path(name))]
    assert missing == []


@pytest.mark.parametrize("cls, module",
                         [pytest.param(c, m, id=c.__name__) for c, m in driver_classes()])
def test_each_driver_stub_lists_exactly_its_operations(cls, module):
    classes = stub_classes()
    assert (module, cls.__name__) in classes
    own = {f.name: f for f in classes[(module, cls.__name__)][0].body
           if isinstance(f, ast.FunctionDef)}
    every = stub_methods(classes, module, cls.__name__)
    entries = {name: sig for name, _kind, sig, _doc in _native._operation_entries(cls)}
    # Every operation is there, with the parameter names and kinds of its entry, unless
    # a real attribute of the class (a Python method) stands in its place.
    for name, sig in entries.items():
        assert name in every, name
        if any(name in k.__dict__ for k in cls.__mro__):
            continue
        args = every[name].args
        stub_params = [(a.arg, "pos") for a in args.args[1:]] + \
            ([(args.vararg.arg, "var")] if args.vararg else []) + \
            [(a.arg, "kw") for a in args.kwonlyargs]
        kinds = {"POSITIONAL_OR_KEYWORD": "pos", "VAR_POSITIONAL": "var", "KEYWORD_ONLY": "kw"}
        assert stub_params == [(p.name, kinds[p.kind.name]) for p in sig.parameters.values()]
        assert ast.unparse(every[name].returns) in ("RetType", "Any") or \
            sig.return_annotation is not inspect.Signature.empty
    # And nothing else: each function of the class's stub is an operation or a real
    # attribute of the class.
    for name in own:
        assert name in entries or any(name in k.__dict__ for k in cls.__mro__), name


def test_an_operation_stub_has_its_hints_and_text():
    classes = stub_classes()
    f = stub_methods(classes, "qrncore.vkldev.DevWavixDuo", "WavixDuo")["setFastParallelMode"]
    assert ast.unparse(f.args).startswith("self, toEnable: bool, fbs_mode: Any=...")
    assert ast.unparse(f.returns) == "RetType"
    assert ast.get_docstring(f).startswith("Set the fast parallel mode.")


GOOD_PROGRAM = """
    from qrncore.QRNCoreService import QRNCoreService
    from qrncore.VKLPublic import DevInterface, RetCode
    from qrncore.VKLUtils import RetType
    from qrncore.vkldev.DevWavix import Wavix
    from qrncore.vkldev.DevWavixDuo import WavixDuo


    def use(svc: QRNCoreService, box: Wavix, duo: WavixDuo) -> RetType:
        found: RetType = svc.scanDevices(DevInterface.LAN)
        if found.RetCode is not RetCode.OK:
            return found
        svc.initDev("SN-1", address="127.0.0.1", dev_type=20)
        svc.setOperatingFreq("SN-1", 28)
        box.setOperatingFreq(28.0)
        duo.setRFFreq(rf_freq=28000000)
        return box.setBeamAngle(3.0, 10.0, 0.0)
"""


@pytest.mark.parametrize("program, errors", [
    (GOOD_PROGRAM, []),
    # The stubs are what mypy reads: a misspelt operation, an unknown keyword and a wrong
    # result type are found.
    (GOOD_PROGRAM + """
    def wrong(box: Wavix) -> int:
        box.setBeemAngle(1.0, 2.0, 3.0)
        box.setBeamAngle(1.0, 2.0, 3.0, gain=4)
        return box.getBoardCount()
    """, ['"Wavix" has no attribute "setBeemAngle"', 'Unexpected keyword argument "gain"',
          'Incompatible return value type (got "RetType", expected "int")']),
])
def test_mypy_checks_a_program_against_the_stubs(tmp_path, program, errors):
    src = tmp_path / "prog.py"
    src.write_text(textwrap.dedent(program))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", sys.executable, str(src)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    out = run.stdout + run.stderr
    if not errors:
        assert run.returncode == 0, out
    else:
        assert run.returncode == 1, out
        for e in errors:
            assert e in out
        assert out.count("error:") == len(errors), out
