"""What the extension keeps of a Python object in a process-wide place (test hooks and
seams) is let go while the interpreter still runs: a process that sets one and exits ends
cleanly, and the object is released (its finaliser runs) on the way out."""

import subprocess
import sys

import pytest

HELD = '''
class Held:
    def __call__(self, *args):
        return 0.0
    def __del__(self):
        print("released", flush=True)
'''


@pytest.mark.parametrize("setting", [
    "from qrncore.vkldev.DevMixcube import Mixcube\n"
    "Mixcube._set_default_wait_hooks(Held(), Held())",
    "from qrncore.vkldev.DevMixcube import Mixcube\n"
    "Mixcube._set_default_wait_hooks(Held())\n"
    "Mixcube._set_default_wait_hooks(None, Held())",
    "from qrncore import _native\n_native._dfu_set_sleeper(Held())",
    "from qrncore import _native\n_native._dfu_set_firewall_seams(os_name=Held())",
    "from qrncore.VKLUtils import _Utils\n_Utils.funcName = Held()",
    "from qrncore.VKLUtils import _Utils\n_Utils._setFuncName(Held())",
], ids=["mixcube-hooks", "mixcube-hooks-replaced", "dfu-sleeper", "dfu-firewall",
        "func-name", "set-func-name"])
def test_a_process_holding_a_hook_exits_cleanly(setting):
    out = subprocess.run([sys.executable, "-c", HELD + setting], capture_output=True,
                         text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert "released" in out.stdout
