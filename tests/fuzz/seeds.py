#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target into a folder.

Text targets take the string literals of their test suites; the stream targets take the byte
exchanges those suites script, in the target's own input form: a mode byte, a buffer-size byte
(0 for a roomy buffer), then what the peer sends.

    seeds.py TARGET DIR
"""

import base64
import hashlib
import pathlib
import re
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
BRACED_LIST = re.compile(r'\{\s*("(?:[^"\\\n]|\\.)*"(?:\s*,\s*"(?:[^"\\\n]|\\.)*")*)\s*\}')


def unescape(text):
    """A C++ string literal's bytes (the escapes the test sources use)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = text[i + 1]
        i += 2
        if e == "x":
            digits = re.match(r"[0-9a-fA-F]+", text[i:]).group(0)
            out.append(int(digits, 16) & 0xFF)
            i += len(digits)
        elif e in "uU":
            width = 4 if e == "u" else 8
            out += chr(int(text[i:i + width], 16)).encode()
            i += width
        elif e in "01234567":
            digits = re.match(r"[0-7]{0,2}", text[i:]).group(0)
            out.append(int(e + digits, 8) & 0xFF)
            i += len(digits)
        else:
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0"}.get(e, e.encode())
    return bytes(out)


def sources(*globs):
    for pattern in globs:
        for path in sorted(ROOT.glob(pattern)):
            yield path.read_text(errors="replace")


def literals(needles, *globs):
    found = set()
    for text in sources(*globs):
        for m in LITERAL.finditer(text):
            value = unescape(m.group(1))
            if any(n in value for n in needles):
                found.add(value)
    return sorted(found)


def argument_lists(*globs):
    """Brace-enclosed lists of string literals, joined by NUL as the target splits them."""
    found = set()
    for text in sources(*globs):
        for m in BRACED_LIST.finditer(text):
            args = [unescape(a) for a in LITERAL.findall(m.group(1))]
            found.add(b"\0".join(args))
    return sorted(found)


def stream(mode, capacity, *pieces):
    return bytes([mode, capacity]) + b"".join(pieces)


DOMAIN = b"\x03\x0bexample.com\x01\xbb"
IPV4 = b"\x01\x0a\x00\x00\x01\x00\x50"
IPV6 = b"\x04" + bytes(15) + b"\x01\x00\x50"
AUTH = b"\x01\x05alice\x06s3cret"
BASIC = b"Proxy-Authorization: Basic " + base64.b64encode(b"alice:s3cret") + b"\r\n"


def socks_handshake():
    seeds = []
    for capacity in (0, 3):
        seeds += [
            stream(0, capacity, b"\x05\x01\x00", b"\x05\x01\x00" + IPV4, b"tunnel bytes"),
            stream(0, capacity, b"\x05\x01\x00", b"\x05\x01\x00" + DOMAIN),
            stream(0, capacity, b"\x05\x01\x00", b"\x05\x01\x00" + IPV6),
            stream(0, capacity, b"\x05\x01\x00", b"\x05\x03\x00" + IPV4),
            stream(0, capacity, b"\x05\x01\x00", b"\x05\x02\x00" + IPV4),
            stream(2, capacity, b"\x05\x02\x00\x02", AUTH, b"\x05\x01\x00" + DOMAIN),
            stream(4, capacity, b"\x05\x01\x02", AUTH, b"\x05\x01\x00" + IPV4),
            stream(1, capacity, b"\x04\x01\x00\x50\x0a\x00\x00\x01user\x00", b"tunnel"),
            stream(1, capacity, b"\x04\x01\x00\x50\x00\x00\x00\x01u\x00example.com\x00"),
            stream(3, capacity, b"\x04\x01\x00\x50\x0a\x00\x00\x01alice\x00"),
            stream(1, capacity, b"\x04\x02\x00\x50\x0a\x00\x00\x01\x00"),
        ]
    return seeds


def http_request():
    connect = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
    get = b"GET http://example.com/index.html?q=1 HTTP/1.1\r\nHost: example.com\r\n"
    chunked = (b"POST http://example.com/upload HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5;ext=1\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n")
    sized = b"POST http://[::1]:8080/ HTTP/1.0\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"
    seeds = []
    for capacity in (0, 5):
        seeds += [
            stream(0, capacity, connect + b"\r\n", b"tunnel bytes"),
            stream(1, capacity, connect + BASIC + b"\r\n"),
            stream(1, capacity, connect + b"Proxy-Authorization: Basic !!\r\n\r\n"),
            stream(0, capacity, get + b"\r\n"),
            stream(1, capacity, get + BASIC + b"Connection: close\r\n\r\n"),
            stream(0, capacity, chunked + get + b"\r\n"),
            stream(0, capacity, sized + chunked),
            stream(0, capacity, b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"),
            stream(0, capacity, b"OPTIONS * HTTP/1.1\r\n\r\n"),
        ]
    return seeds


def http_response():
    chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nExpires: 0\r\n\r\n"
    seeds = []
    for capacity in (0, 7):
        seeds += [
            stream(0, capacity, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
            stream(0, capacity, chunked),
            stream(0, capacity, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"),
            stream(0, capacity, b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nbody until the end"),
            stream(2, capacity, b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
            stream(4, capacity, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
            stream(1, capacity, b"HTTP/1.1 200 Connection established\r\n\r\ntunnel bytes"),
            stream(3, capacity, b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
            stream(1, capacity, b"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n"),
        ]
    return seeds


def ss_chunk(payload):
    return b"\x02" + struct.pack(">H", len(payload)) + payload


def shadowsocks_stream():
    seeds = []
    for method in range(4):
        for capacity in (0, 9):
            seeds += [
                stream(method, capacity, ss_chunk(DOMAIN + b"GET / HTTP/1.1\r\n\r\n")),
                stream(method, capacity, ss_chunk(IPV4), ss_chunk(b"more data"), ss_chunk(b"")),
                stream(method, capacity, ss_chunk(IPV6 + b"x"), b"\x00\x40\x00", b"\x01\x00\x05hello"),
                stream(method, capacity, ss_chunk(DOMAIN), b"\x03\x05broke"),
            ]
    return seeds


# Plugin numbers as the target lists them.
PLAIN, ORIGIN, HTTP_SIMPLE, TLS, VERIFY_SIMPLE, VERIFY_DEFLATE = range(6)


def ssr_framed(payload):
    return b"\x01" + struct.pack(">H", len(payload)) + payload


def ssr_raw(data):
    out = b""
    for at in range(0, len(data), 255):
        piece = data[at:at + 255]
        out += b"\x00" + bytes([len(piece)]) + piece
    return out


def ssr_plugin():
    hello = b"\x16\x03\x01\x00\x20\x01\x00\x1c" + bytes(29)
    fake_get = b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl\r\n\r\n"
    lists = [
        ([], b""),
        ([PLAIN], b""),
        ([ORIGIN, VERIFY_SIMPLE], b""),
        ([VERIFY_DEFLATE], b""),
        ([VERIFY_SIMPLE, VERIFY_DEFLATE], b""),
        ([HTTP_SIMPLE], fake_get),
        ([TLS, VERIFY_SIMPLE], hello),
        ([HTTP_SIMPLE, TLS, VERIFY_DEFLATE], fake_get + hello),
    ]
    seeds = []
    for plugins, handshake in lists:
        for prefix in (b"", b"prefix"):
            mode = len(plugins) | (4 if prefix else 0)
            head = bytes([mode, 0]) + bytes(plugins) + ssr_raw(handshake)
            seeds.append(head + ssr_framed(prefix + DOMAIN + b"payload") + ssr_framed(b"more"))
            seeds.append(head + ssr_framed(prefix + IPV4) + ssr_raw(b"\x00\x07garbage"))
    return seeds


def trojan_request():
    request = b"\r\n\x01\x03\x0bexample.com\x01\xbb\r\n"
    ip_text = b"\r\n\x01\x03\x09127.0.0.1\x00\x50\r\n"
    wrong = hashlib.sha224(b"other").hexdigest().encode()
    seeds = []
    for capacity in (0, 11):
        seeds += [
            stream(2, capacity, request, b"tunnel bytes"),
            stream(2, capacity, ip_text),
            stream(2, capacity, b"\r\n\x01\x01\x7f\x00\x00\x01\x00\x50\r\n"),
            stream(2, capacity, b"\r\n\x03\x03\x0bexample.com\x01\xbb\r\n"),
            stream(1, capacity, wrong, request, b"GET / HTTP/1.1\r\n\r\n"),
            stream(0, capacity, wrong, request),
        ]
    return seeds


def websocket_handshake():
    upgrade = (b"GET / HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    masked = b"\x82\x85\x01\x02\x03\x04" + bytes(b ^ k for b, k in zip(b"hello", b"\x01\x02\x03\x04\x01"))
    ping = b"\x89\x80\x00\x00\x00\x00"
    close = b"\x88\x82\x00\x00\x00\x00\x03\xe8"
    seeds = []
    for capacity in (0, 13):
        seeds += [
            stream(0, capacity, upgrade + b"\r\n", masked, ping, close),
            stream(1, capacity, upgrade + BASIC + b"\r\n", masked),
            stream(1, capacity, upgrade + b"Proxy-Authorization: Basic YWxpY2U6\r\n\r\n"),
            stream(0, capacity, upgrade + b"\r\n", b"\x02\x85\x00\x00\x00\x00hello", b"\x80\x80\x00\x00\x00\x00"),
            stream(2, capacity, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
        ]
    return seeds


def socks_udp():
    return [b"\x00\x00\x00" + address + b"datagram" for address in (IPV4, IPV6, DOMAIN)] + [
        b"\x00\x00\x01" + IPV4 + b"fragment",
        b"\x00\x00\x00\x03\x00\x00\x35",
    ]


def reverse_dialogues():
    seeds = []
    for capacity in (0, 5):
        seeds += [
            stream(0, capacity, b"alice:s3cret\n", b"channel bytes"),
            stream(0, capacity, b"\n"),
            stream(0, capacity, b"alice:wrong\n"),
            stream(1, capacity, b"HTTP/1.1 200 Connection established\r\n\r\ntunnel"),
            stream(5, capacity, b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"),
            stream(2, capacity, b"\x05\x00", b"\x05\x00\x00" + IPV4, b"tunnel"),
            stream(6, capacity, b"\x05\x02", b"\x01\x00", b"\x05\x00\x00" + DOMAIN),
        ]
    return seeds


def admin_requests():
    explain = b'{"target":"a.corp:443","listener":"main","protocol":"socks5","source":"[::1]:5","identity":"i"}'
    post = (b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(explain)).encode() +
            b"\r\n\r\n" + explain)
    chunked = (b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               b"%x\r\n" % len(explain) + explain + b"\r\n0\r\n\r\n")
    bearer = b"GET /-/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n"
    basic = (b"GET /-/upstreams HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
             base64.b64encode(b"alice:s3cret") + b"\r\n\r\n")
    requests = literals([b" HTTP/1."], "tests/admin/*.cpp") + [
        b"".join(b"GET " + page + b" HTTP/1.1\r\nHost: x\r\n\r\n"
                 for page in (b"/-/config", b"/-/routes", b"/-/udp", b"/-/reverse", b"/metrics", b"/proxy.pac",
                              b"/hello?x=1", b"http://admin:9090/-/ready")),
        post + b"GET /-/health HTTP/1.0\r\n\r\n",
        chunked,
        b"POST /-/route-explain HTTP/1.1\r\nContent-Length: 99999\r\n\r\n{",
        b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    ]
    seeds = []
    for capacity in (0, 17):
        seeds += [stream(0, capacity, r) for r in requests]
        seeds += [stream(1, capacity, bearer + post), stream(2, capacity, basic), stream(6, capacity, bearer)]
    return seeds


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 1, 1, 4


def h2_frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def hpack_literal(name, value):
    """A header field literal, not indexed, with a new name and no Huffman coding."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_headers(stream_id, fields, flags=END_HEADERS):
    return h2_frame(HEADERS, flags, stream_id, b"".join(hpack_literal(n, v) for n, v in fields))


def h2_listener():
    start = H2_PREFACE + h2_frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 20)) + h2_frame(SETTINGS, ACK, 0)
    connect = [(b":method", b"CONNECT"), (b":authority", b"example.com:443")]
    basic = (b"proxy-authorization", b"Basic " + base64.b64encode(b"alice:s3cret"))
    tunnel = h2_frame(DATA, 0, 1, b"GET / HTTP/1.1\r\n\r\n") + h2_frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1 << 16))
    # GET with its method, scheme and path from the static table, the authority a literal.
    get = h2_frame(HEADERS, END_HEADERS | END_STREAM, 3, b"\x82\x87\x84\x01\x0bexample.com")
    seeds = []
    for capacity in (0, 9):
        seeds += [
            stream(0, capacity, start, h2_headers(1, connect), tunnel, h2_frame(DATA, END_STREAM, 1, b"end")),
            stream(1, capacity, start, h2_headers(1, connect + [basic]), tunnel, h2_frame(RST_STREAM, 0, 1, bytes(4))),
            stream(1, capacity, start, h2_headers(1, connect), h2_frame(PING, 0, 0, bytes(8))),
            stream(0, capacity, start, get, h2_headers(5, connect), h2_frame(GOAWAY, 0, 0, bytes(8))),
            stream(0, capacity, start, h2_headers(1, [(b":method", b"CONNECT"), (b":authority", b"example.com")])),
            stream(0, capacity, start, h2_headers(1, [(b":method", b"CONNECT"), (b":authority", b"a b:443")]),
                   h2_headers(3, [(b":method", b"CONNECT"), (b":authority", b"[::1]:99999")])),
            stream(0, capacity, start, h2_headers(1, connect + [(b":path", b"/"), (b":scheme", b"https")])),
        ]
    return seeds


TARGETS = {
    "vexo_uri": lambda: literals([b"://", b"__"], "tests/vexo/*.cpp"),
    "vexo_args": lambda: argument_lists("tests/vexo/*.cpp"),
    "socks_handshake": socks_handshake,
    "http_request": http_request,
    "http_response": http_response,
    "shadowsocks_stream": shadowsocks_stream,
    "ssr_plugin": ssr_plugin,
    "trojan_request": trojan_request,
    "websocket_handshake": websocket_handshake,
    "socks_udp": socks_udp,
    "reverse_dialogues": reverse_dialogues,
    "admin_requests": admin_requests,
    "h2_listener": h2_listener,
}


def main():
    target, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    if target not in TARGETS:
        return 0
    folder.mkdir(parents=True, exist_ok=True)
    for n, seed in enumerate(TARGETS[target]()):
        (folder / f"seed-{n:04d}").write_bytes(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
