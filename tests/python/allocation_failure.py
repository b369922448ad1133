"""A C++ allocation that fails inside an entry point reaches Python as MemoryError, and the
module goes on working; an exception that unwound into the interpreter would abort it.

Run by CTest with the directory of the module built without the sanitizer."""

import resource
import sys

sys.path.insert(0, sys.argv[1])
import _oxbrow  # noqa: E402

DOCUMENT = 'version = 1\n[[listeners]]\nname = "a"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'


def address_space_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024


# The engine copies the text it is given: with less address space left than one copy needs, the
# copy fails.
big = DOCUMENT + "#" + "x" * (256 << 20) + "\n"
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes() + (128 << 20), hard))
try:
    _oxbrow.PyOxbrowConfig.from_toml(big)
except MemoryError:
    pass
else:
    sys.exit("the document was copied despite the limit")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
del big
assert "bind" in _oxbrow.PyOxbrowConfig.from_toml(DOCUMENT).redacted_toml()
print("MemoryError raised; the module still works")
