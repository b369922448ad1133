import os
import sys

# The shared test support; it imports the module from the build tree, and a module that cannot be
# imported stops the whole run with its reason instead of skipping what needs it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))

import oxbrow_support  # noqa: E402

oxbrow_support.import_engine()
