"""route_explain and explain_config_toml: the fixed request, the dict shapes, and the errors."""

import pytest

import _oxbrow

KEYS = ["target", "listener", "protocol", "transport", "matched_rule", "action", "upstream_group", "scheduler",
        "eligible_upstreams", "selected_upstream", "chain", "generation"]

ROUTED = """version = 2

[[upstreams]]
id = "up"
uri = "socks5://127.0.0.1:1080"

[[upstream_groups]]
id = "g"
members = ["up"]

[[rules]]
id = "only-http"
match = { protocol = "http" }
direct = true

[[rules]]
id = "blocked"
host_exact = "bad.example"
reject = "blocked"

[[rules]]
id = "via-group"
host_suffix = "example.com"
upstream_group = "g"

[routing]
default = "reject"
"""


@pytest.mark.parametrize(("target", "expect"), [
    ("example.com:443", {"target": "example.com:443", "matched_rule": "via-group", "action": "upstream group g",
                         "upstream_group": "g"}),
    ("bad.example:80", {"matched_rule": "blocked", "action": "reject(target address blocked)", "upstream_group": None}),
    ("[::1]:80", {"target": "[::1]:80", "matched_rule": "default", "action": "reject(target address blocked)"}),
])
def test_route_explain_uses_the_fixed_request(target, expect):
    explained = _oxbrow.route_explain(ROUTED, target)
    assert list(explained) == KEYS
    assert {k: explained[k] for k in expect} == expect
    assert explained["listener"] == "" and explained["protocol"] == "socks5" and explained["transport"] == "tcp"
    assert explained["eligible_upstreams"] == [] and explained["generation"] == 0
    assert explained["scheduler"] is None and explained["selected_upstream"] is None and explained["chain"] is None


def test_route_explain_errors():
    with pytest.raises(ValueError, match="^invalid target: invalid target format: example.com$"):
        _oxbrow.route_explain("not toml [", "example.com")
    assert _oxbrow.route_explain("version = 1\n", "10.0.0.1:1")["matched_rule"] == "default"
    with pytest.raises(_oxbrow.ConfigError, match="^failed to parse TOML: "):
        _oxbrow.route_explain("version = 1\nsurprise = 1\n", "a:1")
    with pytest.raises(TypeError):
        _oxbrow.route_explain(toml_str=1, target="a:1")


def test_route_explain_never_quotes_the_files_a_document_names(tmp_path):
    rules = tmp_path / "rules.txt"
    rules.write_text("s3cr3t-(unclosed\n")
    doc = f'version = 1\nrules_file = "{rules}"\n'
    with pytest.raises(_oxbrow.ConfigError, match="^failed to compile config: ") as info:
        _oxbrow.route_explain(doc, "a:1")
    assert "s3cr3t" not in str(info.value)
    assert "line 1" in str(info.value)


def test_explain_config_toml_summarises_without_the_schema():
    summary = _oxbrow.explain_config_toml("""version = 7
surprise = true

[[listeners]]
name = "a"
bind = 5
protocols = ["http", 1, "socks5"]
udp_enabled = true
auth = {}
transparent = {}

[[listeners]]
udp = {}
unix = { path = "/run/x.sock" }

[[upstreams]]
id = "u"
uri = "socks5://user:pass@10.0.0.1:1080"

[[upstream_groups]]
id = "g"
members = ["u", 2]

[[rules]]
direct = true
reject = "blocked"

[[rules]]
direct = false
reject = "blocked"
match = {}
any = true

[[rules]]
reject = 1
upstream_group = "g"
any = true

[[reverse_clients]]
id = "c"
auth_password = "x"
""")
    assert list(summary) == ["listeners", "upstreams", "upstream_groups", "rules", "reverse_servers",
                             "reverse_clients", "security_notes"]
    assert summary["listeners"] == [
        {"name": "a", "protocols": ["http", "socks5"], "transparent": True},
        {"udp_enabled": True, "unix_socket": True, "unix_path": "/run/x.sock"},
    ]
    assert summary["upstreams"] == [{"id": "u", "uri": "socks5://****@10.0.0.1:1080"}]
    assert summary["upstream_groups"] == [{"id": "g", "members": ["u"]}]
    assert summary["rules"] == [{"action": "direct"}, {"action": "reject(blocked)", "has_match": True},
                                {"upstream_group": "g", "action": "upstream", "match_all": True}]
    assert summary["reverse_clients"] == [{"id": "c"}]
    assert summary["security_notes"] == ["listener has plaintext auth credentials in TOML",
                                         "reverse client has plaintext credentials in TOML",
                                         "transparent proxy listener requires elevated privileges"]


def test_explain_config_toml_edges():
    empty = _oxbrow.explain_config_toml("")
    assert all(value == [] for value in empty.values())
    assert _oxbrow.explain_config_toml('listeners = [1, "x"]\n')["listeners"] == [{}, {}]
    assert _oxbrow.explain_config_toml('listeners = "x"\n')["listeners"] == []
    with pytest.raises(_oxbrow.ConfigError, match="^failed to parse TOML: "):
        _oxbrow.explain_config_toml("a = [")


SUMMARY_KEYS = ["listeners", "upstreams", "upstream_groups", "rules", "reverse_servers", "reverse_clients",
                "security_notes"]
VEXO_KEYS = SUMMARY_KEYS + ["warnings", "unsupported", "toml", "ok"]


def test_explain_vexo_args_summarises_the_translation():
    args = ["-l", "socks5://127.0.0.1:1080", "-r", "socks5://user:secret@10.0.0.1:1081"]
    explained = _oxbrow.explain_vexo_args(args)
    translated = _oxbrow.translate_vexo_args(args)
    assert list(explained) == VEXO_KEYS
    assert {k: explained[k] for k in SUMMARY_KEYS} == _oxbrow.explain_config_toml(translated.toml)
    assert explained["toml"] == translated.toml
    assert explained["upstreams"][0]["uri"].startswith("socks5://****@10.0.0.1:1081")
    assert explained["warnings"] == [{"category": w.category, "message": w.message} for w in translated.warnings]
    assert explained["unsupported"] == [] and explained["ok"] is True
    # Any sequence of str serves, as for the translation.
    assert _oxbrow.explain_vexo_args(args=tuple(args)) == explained


def test_unsupported_features_are_listed_not_raised():
    for explained in (_oxbrow.explain_vexo_args(["-l", "http+ssl://127.0.0.1:8443"]),
                      _oxbrow.explain_vexo_uri("http+ssl://127.0.0.1:8443")):
        assert explained["ok"] is False
        [feature] = explained["unsupported"]
        assert list(feature) == ["feature", "detail"] and feature["feature"] == "tls-listener-cert"
        assert "--ssl" in feature["detail"]


def test_explain_vexo_uri_uses_the_uri_as_the_only_listener():
    explained = _oxbrow.explain_vexo_uri(uri="http://127.0.0.1:8081")
    assert list(explained) == VEXO_KEYS
    assert explained["toml"] == _oxbrow.translate_vexo_uri("http://127.0.0.1:8081", None).toml
    assert [listener.get("bind") for listener in explained["listeners"]] == ["127.0.0.1:8081"]
    assert explained["ok"] is True and explained["upstreams"] == []


@pytest.mark.parametrize("call, message", [
    (lambda: _oxbrow.explain_vexo_uri("nope"), "invalid vexo URI: "),
    (lambda: _oxbrow.explain_vexo_args(["-l", "nope"]), "translation failed: "),
    (lambda: _oxbrow.explain_vexo_args(["-l"]), "failed to parse vexo args: "),
])
def test_explain_vexo_failures(call, message):
    with pytest.raises(_oxbrow.UnsupportedFeatureError) as info:
        call()
    assert str(info.value).startswith(message)


def test_explain_vexo_argument_conversion():
    with pytest.raises(TypeError) as info:
        _oxbrow.explain_vexo_args(5)
    assert info.value.__notes__ == ["while processing 'args'"]
    with pytest.raises(TypeError):
        _oxbrow.explain_vexo_uri(5)
    assert _oxbrow.explain_vexo_args.__text_signature__ == "(args)"
    assert _oxbrow.explain_vexo_uri.__text_signature__ == "(uri)"
