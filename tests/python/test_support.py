"""The shared support itself: peers listen on ports they bound, a retried peer moves on from a
taken port, and a stopped child takes what it forked along."""

import subprocess

import pytest

from oxbrow_support import Child, Origin, listening_ports, peer_env, require, start_on_port_zero, start_with_retry


def curl_through(proxy_args, url):
    done = subprocess.run([require("curl"), "-sS", "--max-time", "10", *proxy_args, url], capture_output=True,
                          text=True, env=peer_env())
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_microsocks_on_its_own_port_reaches_the_origin(host):
    with Origin(host) as origin, start_on_port_zero(["microsocks", "-i", "127.0.0.1", "-p", "0"]) as socks:
        assert listening_ports(socks.pid) == [socks.port]
        assert curl_through(["--socks5", f"127.0.0.1:{socks.port}"], origin.url("/s")) == "hello from origin"
        assert origin.seen[-1]["path"] == "/s"


def test_tinyproxy_is_retried_past_a_taken_port(tmp_path):
    tried = []

    def argv_for(port):
        tried.append(port)
        if len(tried) == 1:
            # Stands in for a peer whose port was taken: it exits without listening.
            return ["sh", "-c", "echo 'Address already in use' >&2; exit 1"]
        conf = tmp_path / "tinyproxy.conf"
        conf.write_text(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Critical\n")
        return ["tinyproxy", "-d", "-c", conf]

    with Origin() as origin, start_with_retry(argv_for) as proxy:
        assert len(tried) >= 2 and proxy.port == tried[-1]
        assert curl_through(["-x", f"http://127.0.0.1:{proxy.port}"], origin.url("/t")) == "hello from origin"


def test_missing_peers_fail_and_stopped_children_take_their_group_along():
    with pytest.raises(AssertionError, match="^test peer 'oxbrow-no-such-peer' is not installed"):
        require("oxbrow-no-such-peer")
    child = Child(["sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"])
    grandchild = int(child.read_line())
    assert child.stop(grace=0.5) == -9
    assert not alive(grandchild)


def alive(pid):
    """True while `pid` is a process that has not ended (a zombie has)."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"
