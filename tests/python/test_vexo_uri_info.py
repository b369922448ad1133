"""check_vexo_uri and redact_vexo_uri."""

import pytest

import _oxbrow

FIELDS = ("scheme", "host", "port", "tls", "ssl", "inbound", "backward_num", "has_auth", "has_rule",
          "is_reverse_listener", "error")


@pytest.mark.parametrize("uri, expected", [
    ("http://127.0.0.1:8080", ("http", "127.0.0.1", 8080, False, False, False, 0, False, False, False, None)),
    ("http+in://127.0.0.1:8080", ("http", "127.0.0.1", 8080, False, False, True, 1, False, False, False, None)),
    ("http+in+in://127.0.0.1:8080", ("http", "127.0.0.1", 8080, False, False, True, 2, False, False, False, None)),
    ("http+ssl://127.0.0.1:8443", ("http", "127.0.0.1", 8443, True, True, False, 0, False, False, False, None)),
    ("http+tls://127.0.0.1:8443", ("http", "127.0.0.1", 8443, True, False, False, 0, False, False, False, None)),
    ("socks5://127.0.0.1:1080?rule=example", ("socks5", "127.0.0.1", 1080, False, False, False, 0, False, True,
                                               False, None)),
])
def test_fields_of_parsed_uris(uri, expected):
    info = _oxbrow.check_vexo_uri(uri)
    assert tuple(getattr(info, f) for f in FIELDS) == expected


def test_repr_and_credentials():
    info = _oxbrow.check_vexo_uri("http://127.0.0.1:8080")
    assert repr(info) == "UriInfo(scheme='http', host='127.0.0.1', port=8080, tls=false)"
    secret = _oxbrow.check_vexo_uri(uri="socks5://alice:hunter2@127.0.0.1:1080")
    assert secret.has_auth is True
    assert "****:****@" in secret.redacted_display and "hunter2" not in secret.redacted_display
    assert _oxbrow.redact_vexo_uri("socks5://alice:hunter2@127.0.0.1:1080") == secret.redacted_display
    assert "hunter2" not in repr(secret)


def test_a_uri_that_does_not_parse():
    info = _oxbrow.check_vexo_uri("no scheme here")
    assert info.error.startswith("invalid URI: ")
    assert repr(info) == f"UriInfo(error='{info.error}')"
    assert (info.port, info.scheme, info.host, info.redacted_display, info.tls) == (0, "", "", "", False)
    with pytest.raises(_oxbrow.UnsupportedFeatureError) as raised:
        _oxbrow.redact_vexo_uri("no scheme here")
    assert str(raised.value) == "invalid vexo URI: " + info.error


def test_reverse_listener_is_the_bare_scheme_only():
    assert _oxbrow.check_vexo_uri("backward://127.0.0.1:9000").is_reverse_listener is True
    joined = _oxbrow.check_vexo_uri("http+backward://127.0.0.1:9000")
    assert (joined.scheme, joined.is_reverse_listener) == ("http+backward", False)


def test_argument_and_class_rules():
    with pytest.raises(TypeError) as raised:
        _oxbrow.check_vexo_uri(5)
    assert raised.value.__notes__ == ["while processing 'uri'"]
    with pytest.raises(TypeError):
        _oxbrow.PyUriInfo()
    with pytest.raises(AttributeError):
        _oxbrow.check_vexo_uri("http://127.0.0.1:1").port = 2


@pytest.mark.parametrize("uri, role, section, modifiers", [
    ("backward://127.0.0.1:9000", "server", "reverse_servers", []),
    ("http+in://127.0.0.1:9000", "client", "reverse_clients", ["+in"]),
    ("http+in+in+ssl://127.0.0.1:9000", "client", "reverse_clients", ["+tls", "+ssl", "+in", "+in"]),
    ("http+tls://127.0.0.1:9000", "unknown", "unknown", ["+tls"]),
    ("socks5://127.0.0.1:1080", "unknown", "unknown", []),
])
def test_reverse_roles(uri, role, section, modifiers):
    summary = _oxbrow.describe_reverse_vexo_uri(uri)
    assert (summary.role, summary.toml_section, summary.modifiers) == (role, section, modifiers)
    assert summary.tls == ("+tls" in modifiers)
    assert summary.target == _oxbrow.redact_vexo_uri(uri)
    assert summary.scheme == _oxbrow.check_vexo_uri(uri).scheme


def test_reverse_summary_masks_credentials_and_refuses_bad_uris():
    summary = _oxbrow.describe_reverse_vexo_uri(uri="http+in://bob:hunter2@127.0.0.1:9000")
    assert summary.has_auth is True
    assert "hunter2" not in repr(summary)
    assert repr(summary) == f"ReverseUriSummary(role=client, target={summary.target}, toml_section=reverse_clients, " \
                            "has_auth=true)"
    first = summary.modifiers
    first.append("x")
    assert summary.modifiers == ["+in"]
    with pytest.raises(_oxbrow.UnsupportedFeatureError, match="^invalid vexo URI: invalid URI: "):
        _oxbrow.describe_reverse_vexo_uri("nope")
    with pytest.raises(TypeError):
        _oxbrow.PyReverseUriSummary()
