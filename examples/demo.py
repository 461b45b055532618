"""A first look at qrncore: the library version, a result record and version checks."""

import qrncore
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import VER, RetType

print("qrncore", qrncore.__version__)

ok = RetType()
print("a plain success:      ", ok, "->", ok.toJson())
data = RetType(data={"freq": 28.0, "gains": [1.5, 2.0]})
print("a success with data:  ", data, "->", data.toJson())
fail = RetType(RetCode.ERROR_SEND_CMD, "Device refused the command")
print("a failure:            ", fail, "->", fail.toJson())

fw = VER("v1.2.9")
print(f"firmware {fw} >= {VER('1.2.11')}?", fw >= VER("1.2.11"))
print(f"firmware {fw} >= {VER('1.2.3.0')}?", fw >= VER("1.2.3.0"))
