"""The UDP relay end to end: python3-socks UDP clients through a SOCKS5 listener to a loopback UDP
echo, directly and through dante, shadowsocks-libev and a stack of both as upstreams."""

import contextlib
import socket
import time

import pytest
import socks

import _oxbrow
from helpers import bound_port
from oxbrow_support import Socks5UdpClient, Socks5UdpRefused, UdpEcho, danted, free_port, socks5_address, ss_local, ss_server

PASSWORD = "udp pass"


def socks5_udp_table(name, udp_extra):
    return f"""
[[listeners]]
name = "{name}"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
mode = "socks5"
{udp_extra}
"""


def udp_listener(upstream_uri=None, udp_extra=""):
    upstream = ""
    default = "direct"
    if upstream_uri:
        upstream = f"""
[[upstreams]]
id = "up"
uri = "{upstream_uri}"

[[upstream_groups]]
id = "via"
members = ["up"]
"""
        default = "via"
    return f"""version = 1
{socks5_udp_table("main", udp_extra)}
{upstream}
[routing]
default = "{default}"
"""


def socks_udp_client(handle):
    client = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    client.set_proxy(socks.SOCKS5, "127.0.0.1", bound_port(handle))
    client.settimeout(5)
    return client


def metric(handle, name):
    for line in handle.metrics_text().splitlines():
        sample = line.split()
        if not line.startswith("#") and sample and sample[0] in (name, name + "_total"):
            return float(sample[1])
    raise AssertionError(f"{name} is not in the metrics")


def wait_for_metric(handle, name, value, timeout=5.0):
    deadline = time.monotonic() + timeout
    while metric(handle, name) != value and time.monotonic() < deadline:
        time.sleep(0.02)
    assert metric(handle, name) == value


def socks5_udp_datagram(host, port, payload):
    return b"\x00\x00\x00" + socks5_address(host, port) + payload


def upstreams(dante, shadowsocks):
    ss = f"ss://aes-256-gcm:udp%20pass@127.0.0.1:{shadowsocks.port}"
    return {
        "direct": None,
        "dante": f"socks5://127.0.0.1:{dante.port}",
        "shadowsocks": ss,
        "dante then shadowsocks": f"socks5://127.0.0.1:{dante.port}__{ss}",
    }


@pytest.mark.parametrize("route", ["direct", "dante", "shadowsocks", "dante then shadowsocks"])
def test_a_socks_client_round_trips_through_each_route(tmp_path, route):
    with UdpEcho() as echo, danted(tmp_path) as dante, ss_server("aes-256-gcm", PASSWORD, udp=True) as shadowsocks:
        uri = upstreams(dante, shadowsocks)[route]
        with _oxbrow.PyOxbrowService.from_toml(udp_listener(uri)).start() as handle:
            with socks_udp_client(handle) as client:
                for payload in (b"first", b"x" * 1400):
                    client.sendto(payload, echo.address)
                    data, source = client.recvfrom(65535)
                    assert data == payload
                    assert source == echo.address
                wait_for_metric(handle, "oxbrow_udp_packets_down_total", 2)
                assert metric(handle, "oxbrow_udp_bytes_up_total") == 1405
                assert metric(handle, "oxbrow_udp_associations_total") == 1
                assert metric(handle, "oxbrow_udp_associations_active") == 1
                assert metric(handle, "oxbrow_udp_target_flows_active") == 1
            # Closing the control connection ends the association.
            wait_for_metric(handle, "oxbrow_udp_associations_active", 0)
            assert metric(handle, "oxbrow_udp_associations_total") == 1
            assert metric(handle, "oxbrow_udp_target_flows_active") == 0
        assert len(echo.senders) == 2


def test_a_second_hosts_datagram_is_dropped_and_counted():
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(udp_listener()).start() as handle:
        with socks_udp_client(handle) as client:
            client.sendto(b"mine", echo.address)
            assert client.recvfrom(100)[0] == b"mine"
            relay = socket.socket.getpeername(client)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
                stranger.bind(("127.0.0.2", 0))
                stranger.sendto(socks5_udp_datagram(*echo.address, b"stranger"), relay)
                wait_for_metric(handle, "oxbrow_udp_dropped_packets_total", 1)
            client.sendto(b"still mine", echo.address)
            assert client.recvfrom(100)[0] == b"still mine"
        assert len(echo.senders) == 2


def test_only_the_source_the_client_declared_is_relayed():
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(udp_listener()).start() as handle:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as owner:
            owner.bind(("127.0.0.1", 0))
            proxy = ("127.0.0.1", bound_port(handle))
            with Socks5UdpClient(proxy, declared=("0.0.0.0", owner.getsockname()[1])) as client:
                # Another port of the same host speaks first and must not take the association.
                client.sendto(b"not the owner", echo.address)
                wait_for_metric(handle, "oxbrow_udp_dropped_packets_total", 1)
                client.sendto(b"owner", echo.address, sender=owner)
                owner.settimeout(5)
                assert owner.recv(100).endswith(b"owner")
        assert len(echo.senders) == 1


def test_an_ipv6_client_is_relayed_on_an_ipv6_listener_with_no_udp_table():
    config = """version = 1

[[listeners]]
name = "main"
bind = "[::1]:0"
protocols = ["socks5"]
udp_enabled = true

[routing]
default = "direct"
"""
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(config).start() as handle:
        with Socks5UdpClient(("::1", bound_port(handle))) as client:
            assert client.relay[0] == "::1"
            client.sendto(b"over IPv6", echo.address)
            assert client.recvfrom() == (b"over IPv6", echo.address)
            wait_for_metric(handle, "oxbrow_udp_packets_down_total", 1)


def test_a_direct_ipv6_target_is_reached_from_the_default_ipv4_egress_address():
    """The default egress address is 127.0.0.1: a direct flow to [::1] binds the IPv6 loopback
    instead of failing every datagram on a socket of the other family."""
    with UdpEcho("::1") as echo, _oxbrow.PyOxbrowService.from_toml(udp_listener()).start() as handle:
        with Socks5UdpClient(("127.0.0.1", bound_port(handle))) as client:
            for payload in (b"to the IPv6 loopback", b"again"):
                client.sendto(payload, echo.address)
                assert client.recvfrom() == (payload, echo.address)
            wait_for_metric(handle, "oxbrow_udp_packets_down_total", 2)
        assert [sender[0] for sender in echo.senders] == ["::1", "::1"]


def test_each_listener_tells_its_clients_where_to_send_and_keeps_its_own_limit():
    # The address a client is told: the advertised one, else a specific bind, else the loopback
    # address of a loopback client.
    told = {"unspecified": ('bind = "0.0.0.0:0"', "127.0.0.1"),
            "advertised": ('bind = "0.0.0.0:0"\nadvertise = "127.0.0.3"', "127.0.0.3"),
            "specific": ('bind = "127.0.0.2:0"', "127.0.0.2")}
    config = "version = 1\n" + "".join(socks5_udp_table(name, "max_associations = 1\n" + udp)
                                        for name, (udp, _) in told.items()) + '\n[routing]\ndefault = "direct"\n'
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(config).start() as handle, \
            contextlib.ExitStack() as held:
        for name, (_, host) in told.items():
            proxy = ("127.0.0.1", bound_port(handle, name))
            # The listeners before this one are full: that leaves this one its place.
            client = held.enter_context(Socks5UdpClient(proxy))
            assert client.relay[0] == host
            client.sendto(name.encode(), echo.address)
            assert client.recvfrom() == (name.encode(), echo.address)
            with pytest.raises(Socks5UdpRefused) as refused:
                Socks5UdpClient(proxy)
            assert refused.value.code == 1
        assert metric(handle, "oxbrow_udp_associations_active") == 3


def test_targets_refused_by_the_policy_are_dropped():
    refused = [("127.0.0.1", 9), ("10.0.0.1", 53), ("255.255.255.255", 53), ("224.0.0.1", 53), ("0.0.0.0", 53),
               ("203.0.113.5", 0)]
    config = udp_listener(udp_extra="allow_private_egress = false")
    with _oxbrow.PyOxbrowService.from_toml(config).start() as handle, socks_udp_client(handle) as client:
        for target in refused:
            client.sendto(b"x", target)
        wait_for_metric(handle, "oxbrow_udp_dropped_packets_total", len(refused))
        assert metric(handle, "oxbrow_udp_packets_up_total") == 0
        assert metric(handle, "oxbrow_udp_target_flows_total") == 0


def test_the_standalone_server_counts_the_standard_form_as_malformed():
    port = free_port()
    config = f"""version = 1

[[listeners]]
name = "ss"
bind = "127.0.0.1:{port}"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "aes-256-gcm"
password = "{PASSWORD}"
[listeners.udp]
mode = "shadowsocks_udp"
bind = "127.0.0.1:{port}"

[routing]
default = "direct"
"""
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(config).start() as handle:
        # shadowsocks-libev sends the standard packet form, which this server does not take.
        with ss_local(port, "aes-256-gcm", PASSWORD, udp=True) as local:
            client = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
            client.set_proxy(socks.SOCKS5, "127.0.0.1", local.port)
            with client:
                client.sendto(b"standard form", echo.address)
                wait_for_metric(handle, "oxbrow_standalone_udp_malformed_total", 1)
        assert metric(handle, "oxbrow_shadowsocks_udp_decrypt_failures_total") == 1
        assert metric(handle, "oxbrow_standalone_udp_packets_in_total") == 0
        assert echo.senders == []


def test_each_association_counts_once_in_the_total():
    with UdpEcho() as echo, _oxbrow.PyOxbrowService.from_toml(udp_listener()).start() as handle:
        for expected in (1, 2):
            with socks_udp_client(handle) as client:
                client.sendto(b"x", echo.address)
                assert client.recvfrom(100)[0] == b"x"
                assert metric(handle, "oxbrow_udp_associations_total") == expected
                assert metric(handle, "oxbrow_udp_associations_active") == 1
            wait_for_metric(handle, "oxbrow_udp_associations_active", 0)
        # Rendering again adds nothing.
        assert metric(handle, "oxbrow_udp_associations_total") == 2


def test_an_echo_listener_sends_each_datagram_back_and_stops_with_the_service():
    port = free_port()
    config = f"""version = 1

[[listeners]]
name = "echo"
bind = "127.0.0.1:0"
protocols = ["echo"]
[listeners.udp]
mode = "echo"
bind = "127.0.0.1:{port}"

[routing]
default = "direct"
"""
    with _oxbrow.PyOxbrowService.from_toml(config).start():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(5)
            client.sendto(b"abc", ("127.0.0.1", port))
            assert client.recvfrom(100) == (b"abc", ("127.0.0.1", port))
