"""Hosts one engine service for a benchmark, in a process of its own so that its memory can be
read from /proc and its threads compete with nothing of the benchmark's.

Usage: engine_host.py CONFIG.toml. Prints one JSON line, {"pid": ..., "addresses": {...}} once the
service is ready or {"error": "..."} when it cannot start, then serves until standard input
closes, and shuts the service down. Meanwhile each line read is a command, answered with one
JSON line: "status" (the service's status), "reload PATH" (the generation the configuration in
PATH was applied as, or the error), "memory" (the bytes the process's heap has handed out and
not taken back, and the bytes it holds free for later allocations).
"""

import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import raise_fd_limit  # noqa: E402 (after the path it comes from)


# The answer travels on the original standard output alone; whatever the engine or its children
# print goes to the log on standard error.
_ANSWERS = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)


def answer(value):
    _ANSWERS.write(json.dumps(value) + "\n")
    _ANSWERS.flush()


def main():
    raise_fd_limit()
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        import _oxbrow
    except ImportError as e:
        answer({"error": f"cannot import _oxbrow: {e}"})
        return 3
    try:
        handle = _oxbrow.PyOxbrowService.from_toml(text).start()
    except Exception as e:  # noqa: BLE001 (every refusal becomes the row's note)
        answer({"error": f"{type(e).__name__}: {e}"})
        return 3
    with handle:
        answer({"pid": os.getpid(), "addresses": handle.bound_addresses()})
        for line in sys.stdin:
            answer(command(handle, line.split(maxsplit=1)))
    return 0


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_memory():
    """In use and free, over every arena of the C library's allocator: the resident size alone
    cannot tell memory still in use from memory the allocator keeps for reuse."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return {"heap_in_use": info.uordblks + info.hblkhd, "heap_free": info.fordblks}


def command(handle, words):
    try:
        if words == ["status"]:
            return {"status": handle.status()}
        if words == ["memory"]:
            return heap_memory()
        if len(words) == 2 and words[0] == "reload":
            with open(words[1].strip(), encoding="utf-8") as f:
                return handle.reload_toml(f.read())
    except Exception as e:  # noqa: BLE001 (a refused command is the caller's to report)
        return {"error": f"{type(e).__name__}: {e}"}
    return {"error": f"unknown command {words!r}"}


if __name__ == "__main__":
    sys.exit(main())
