"""Starts a service from a configuration file, prints where it listens, runs until interrupted."""

import os
import signal
import sys
import threading
import tomllib

import _oxbrow


def document_log_level(path: str) -> str:
    """The document's process.log_level, or the engine's default when it names none."""
    with open(path, "rb") as f:
        return tomllib.load(f).get("process", {}).get("log_level", "info")


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "oxbrow.toml")
    try:
        service = _oxbrow.PyOxbrowService.from_file(path)
        # The engine's own log lines show what the service does; OXBROW_LOG still overrides.
        _oxbrow.init_vexo_logging(document_log_level(path))
        handle = service.start()
    except _oxbrow.OxbrowError as exc:
        print(exc, file=sys.stderr)
        return 1

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    with handle:
        for name, address in handle.bound_addresses().items():
            print(f"{name} listening on {address}", flush=True)
        print("press Ctrl-C to stop", flush=True)
        # An interrupt reaches the engine's own handler while the service runs; it then drains
        # and clears readiness, so watch for that as well as for our own flag.
        while not stop.wait(0.5):
            if not handle.status()["readiness"]:
                break
        print("stopping (draining connections)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
