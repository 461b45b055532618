import os
import sys

# The tests import the installed package, never the source tree.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != os.path.abspath(os.path.join(_here, "..", ".."))]
