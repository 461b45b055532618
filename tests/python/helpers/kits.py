"""An antenna-kit file and its record, editor arguments and a recording callback."""

from qrncore.VKLUtils import RetType

EXAMPLE = (b"AAKIT_NAME,ARRAY4_28\r\nDEV_TYPE,12\r\nTYPE,0\r\nSPACING,5.0,5.0\r\n"
           b"STEERING_H,-45.0,45.0\r\nSTEERING_V,0.0,0.0\r\nOFFSET_TX,0,5,15,10\r\n"
           b"OFFSET_RX,0,5,15,10\r\n")
RECORD = {"DEV_TYPE": 12, "TYPE": 0, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
          "STEERING_V": [0.0, 0.0], "OFFSET_TX": [0, 5, 15, 10], "OFFSET_RX": [0, 5, 15, 10]}


def args(name="K", tx=None, rx=None, **kw):
    return dict(kitName=name, spacing=[5, 5], steeringH=[-60, 60], steeringV=[-60, 60],
                offsetTx=tx if tx is not None else [0, 0, 0, 0],
                offsetRx=rx if rx is not None else [0, 0, 0, 0], **kw)


class Recorder:
    def __init__(self, result=None, raises=None):
        self.calls = []
        self.result = result if result is not None else RetType()
        self.raises = raises

    def __call__(self, *a, **kw):
        self.calls.append((a, kw))
        if self.raises:
            raise self.raises
        return self.result
