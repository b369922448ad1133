"""Config builders of the end-to-end tests (the origin, the peers and the child processes are in
tests/support/python/oxbrow_support.py)."""


def listener_config(protocols=("http", "socks4", "socks5"), extra=""):
    quoted = ", ".join(f'"{p}"' for p in protocols)
    return f"""version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = [{quoted}]
{extra}
[routing]
default = "direct"
"""


def socks_through_upstream(uri):
    """A SOCKS5 listener whose every connection goes through the one upstream `uri`."""
    return f"""version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "via"
members = ["up"]

[routing]
default = "via"
"""
