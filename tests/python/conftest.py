import os
import sys

# The module is built into the test build tree; make it importable without installing it.
_build = os.environ.get("OXBROW_PYTHON_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "python"))
sys.path.insert(0, os.path.abspath(_build))
