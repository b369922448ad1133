"""The vexo translation functions, their result classes and the runtime options of a command line."""

import collections.abc

import pytest

import _oxbrow

LISTEN = ["-l", "http://127.0.0.1:8080"]


class Args(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize("fn", [_oxbrow.translate_vexo_args, _oxbrow.check_vexo_args])
def test_a_command_line_translates_to_a_loadable_document(fn):
    for args in (LISTEN, tuple(LISTEN), Args(LISTEN)):
        result = fn(args)
        assert isinstance(result, _oxbrow.PyTranslationResult)
        assert "127.0.0.1:8080" in result.toml
        assert result.ok is True and result.unsupported == []
        assert repr(result) == f"TranslationResult(warnings={len(result.warnings)}, unsupported=0)"
        first, second = result.config(), result.config()
        assert isinstance(first, _oxbrow.PyOxbrowConfig) and first is not second
    assert fn(args=LISTEN).toml == fn(LISTEN).toml


def test_lists_are_new_on_every_access_and_notes_carry_their_tier():
    result = _oxbrow.translate_vexo_args(LISTEN + ["--bogus-option"])
    first = result.warnings
    assert first is not result.warnings
    first.clear()
    assert result.warnings
    assert [(w.category, w.tier) for w in result.warnings] == [("direct-mode", "compatible_with_warning"),
                                                                ("unknown-flag", "unsupported")]
    warning = result.warnings[-1]
    assert repr(warning) == f"[unknown-flag] {warning.message}"
    # An unknown option is only a warning: the result is usable but its tier is the worst.
    assert result.ok is True and result.tier == "unsupported"
    assert _oxbrow.translate_vexo_args(LISTEN).tier == "compatible_with_warning"


def test_unsupported_features_are_reported_not_raised():
    result = _oxbrow.translate_vexo_args(["-l", "http+ssl://127.0.0.1:8443"])
    assert result.ok is False
    [feature] = result.unsupported
    assert feature.feature == "tls-listener-cert"
    assert repr(feature) == f"unsupported tls-listener-cert: {feature.message}"
    assert "--ssl" in feature.message
    assert repr(result).endswith("unsupported=1)")
    diagnostics = _oxbrow.diagnostics_for_uri("http+ssl://127.0.0.1:8443")
    assert [(d.code, d.feature_id, d.tier, d.suggestion) for d in diagnostics][0] == \
        ("unsupported_protocol", "tls-listener-cert", "unsupported", None)
    assert repr(diagnostics[0]) == "[unsupported_protocol] " + feature.message


@pytest.mark.parametrize("call, message", [
    (lambda: _oxbrow.translate_vexo_args(["-l", "nope"]), "translation failed: "),
    (lambda: _oxbrow.translate_vexo_uri("nope", None), "invalid local URI: "),
    (lambda: _oxbrow.translate_vexo_uri("nope", ["nope"]), "invalid local URI: "),
    (lambda: _oxbrow.translate_vexo_uri("http://127.0.0.1:8080", ["nope"]), "invalid remote URI: "),
])
def test_failures_raise_unsupported_feature_error_with_their_prefix(call, message):
    with pytest.raises(_oxbrow.UnsupportedFeatureError) as info:
        call()
    assert str(info.value).startswith(message)


def test_translate_vexo_uri_takes_none_for_no_remotes():
    local = "http://127.0.0.1:8080"
    assert _oxbrow.translate_vexo_uri(local, None).toml == _oxbrow.translate_vexo_uri(local, []).toml
    with pytest.raises(TypeError):
        _oxbrow.translate_vexo_uri(local)
    chained = _oxbrow.translate_vexo_uri(local=local, remotes=["socks5://127.0.0.1:1081"])
    assert "127.0.0.1:1081" in chained.toml


@pytest.mark.parametrize("local, remotes, tier", [
    ("socks5://127.0.0.1:1080", ["socks5://10.0.0.3:1080"], "drop_in"),
    ("http://127.0.0.1:8080", ["socks5://10.0.0.1:1080", "http://10.0.0.2:80?rule=a"], "drop_in"),
    ("http://127.0.0.1:8080", None, "compatible_with_warning"),
])
def test_translate_vexo_uri_agrees_with_the_same_command_line(local, remotes, tier):
    argv = ["-l", local]
    for remote in remotes or []:
        argv += ["-r", remote]
    from_uri = _oxbrow.translate_vexo_uri(local, remotes)
    from_args = _oxbrow.translate_vexo_args(argv)
    assert from_uri.toml == from_args.toml
    assert [repr(w) for w in from_uri.warnings] == [repr(w) for w in from_args.warnings]
    assert (from_uri.tier, from_args.tier) == (tier, tier)
    direct = [w for w in from_uri.warnings if w.category == "direct-mode"]
    assert len(direct) == (0 if remotes else 1)


@pytest.mark.parametrize("bad, message, note", [
    (5, "'int' object is not an instance of 'Sequence'", ["while processing 'args'"]),
    ({"-l": 1}, "'dict' object is not an instance of 'Sequence'", ["while processing 'args'"]),
    (["-l", 5], "'int' object is not an instance of 'str'", None),
])
def test_argument_lists_must_be_sequences_of_str(bad, message, note):
    for fn in (_oxbrow.translate_vexo_args, _oxbrow.validate_vexo_args, _oxbrow.vexo_runtime_options):
        with pytest.raises(TypeError) as info:
            fn(bad)
        assert str(info.value) == message
        assert getattr(info.value, "__notes__", None) == note


def test_a_str_is_a_sequence_of_one_character_arguments():
    with pytest.raises(ValueError, match="^vexo: unknown option or positional argument 'x'$"):
        _oxbrow.validate_vexo_args("x")


def test_validate_is_strict_and_raises_value_errors():
    assert _oxbrow.validate_vexo_args([]) is None
    assert _oxbrow.validate_vexo_args(LISTEN) is None
    with pytest.raises(ValueError, match="^vexo: unknown option or positional argument '--bogus'$"):
        _oxbrow.validate_vexo_args(LISTEN + ["--bogus"])
    # The lenient translation keeps going where the strict check stops.
    assert _oxbrow.translate_vexo_args(LISTEN + ["--bogus"]).warnings


@pytest.mark.parametrize("leftover, shown", [
    ("socks5://u:hunter2@10.0.0.1:1080", "socks5://****@10.0.0.1:1080"),
    ("http://10.0.0.1:80#u:hunter2", "http://10.0.0.1:80#****"),
    ("--bogus=http://u:hunter2@h:1__socks5://v:pw@g:2", "--bogus=http://****@h:1__socks5://****@g:2"),
])
def test_a_leftover_argument_is_echoed_with_its_credentials_masked(leftover, shown):
    with pytest.raises(ValueError) as info:
        _oxbrow.validate_vexo_args(LISTEN + [leftover])
    assert str(info.value) == f"vexo: unknown option or positional argument '{shown}'"


@pytest.mark.parametrize("args, expected", [
    ([], (2592000, False, False, 0, "info")),
    (["--auth", "60"], (60, False, False, 0, "info")),
    (["--auth", "0"], (0, False, False, 0, "info")),
    (["-v"], (2592000, False, False, 1, "debug")),
    (["-vv"], (2592000, False, False, 2, "debug")),
    (["-vvv"], (2592000, False, False, 3, "trace")),
    (["-v", "-v", "-v"], (2592000, False, False, 3, "trace")),
    (["-d"], (2592000, False, True, 0, "debug")),
    (["--sys"], (2592000, True, False, 0, "info")),
    (["--no-such-option"], (2592000, False, False, 0, "info")),
])
def test_runtime_options(args, expected):
    options = _oxbrow.vexo_runtime_options(args)
    assert list(options) == ["auth_timeout_seconds", "system_proxy", "debug", "verbose_level", "default_log_level"]
    assert tuple(options.values()) == expected


def test_result_classes_are_read_only():
    result = _oxbrow.translate_vexo_args(LISTEN)
    for cls in (_oxbrow.PyTranslationResult, _oxbrow.PyTranslationWarning, _oxbrow.PyUnsupportedFeature):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        result.toml = ""
    assert _oxbrow.translate_vexo_args.__text_signature__ == "(args)"
    assert _oxbrow.translate_vexo_uri.__text_signature__ == "(local, remotes)"
    assert _oxbrow.vexo_runtime_options.__doc__.startswith("Return the compatibility runtime options")


def test_diagnostics_and_features():
    [note] = _oxbrow.diagnostics_for_uri("http://127.0.0.1:8080")
    assert (note.code, note.tier) == ("missing_target", "compatible_with_warning")
    assert note.suggestion and note.message.startswith("Listener ")
    with pytest.raises(_oxbrow.UnsupportedFeatureError, match="^invalid vexo URI: invalid URI: "):
        _oxbrow.diagnostics_for_uri("nope")
    assert _oxbrow.diagnostics_for_uri.__doc__.startswith("Return diagnostic-only compatibility information")
    first, second = _oxbrow.supported_features(), _oxbrow.supported_features()
    assert first == second == ["http", "socks4", "socks4a", "socks5", "shadowsocks", "trojan", "redir", "unix",
                               "bind", "listen", "backward", "rebind", "direct"]
    first.clear()
    assert _oxbrow.supported_features() == second
    with pytest.raises(TypeError):
        _oxbrow.PyDiagnostic()


def test_files_a_translation_reads_have_no_size_limit(tmp_path):
    page = tmp_path / "page.html"
    page.write_text("p" * 1048577)
    rules = tmp_path / "block.txt"
    rules.write_text("".join("ads%d%s\\.example\\.com\n" % (i, "x" * 120) for i in range(9000)))
    assert rules.stat().st_size > 1048576
    result = _oxbrow.translate_vexo_args(["-l", "http://127.0.0.1:8080", "-r", "socks5://10.0.0.1:1080",
                                          "--get", "/page," + str(page), "--rulefile", str(rules)])
    assert [w.category for w in result.warnings] == ["get-static-content"]
    assert result.unsupported == []
    assert "p" * 1048577 in result.toml
    config = result.config()
    assert "ads8999" in config.redacted_toml()
