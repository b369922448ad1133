import builtins

import pytest

import _oxbrow

NAMES = [
    "OxbrowError", "ConfigError", "StartupError", "ReloadError", "ShutdownError",
    "UnsupportedFeatureError", "InternalError", "ConnectionError", "ConnectionClosedError",
    "TimeoutError", "DnsError", "AuthError", "TlsError", "LoopMismatchError",
    "ConnectionCancelledError", "UseAfterCloseError", "UdpAssociationError",
    "UnsupportedCompositionError",
]


def test_version_and_all_end_with_version():
    assert _oxbrow.__version__ == "1.0.6"
    assert _oxbrow.__all__[-1] == "__version__"
    assert _oxbrow.__doc__ == ""


def test_exception_classes_are_registered_in_order():
    registered = [n for n in _oxbrow.__all__ if n in NAMES]
    assert registered == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_exception_class_shape(name):
    cls = getattr(_oxbrow, name)
    assert cls.__module__ == "_oxbrow"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ is None
    if name == "OxbrowError":
        assert cls.__bases__ == (Exception,)
    else:
        assert cls.__bases__ == (_oxbrow.OxbrowError,)

    class Sub(cls):
        pass

    with pytest.raises(_oxbrow.OxbrowError) as info:
        raise Sub("message")
    assert str(info.value) == "message"
    assert info.value.args == ("message",)


def test_module_errors_are_not_builtin_errors():
    assert not issubclass(_oxbrow.ConnectionError, builtins.ConnectionError)
    assert not issubclass(_oxbrow.ConnectionError, OSError)
    assert not issubclass(_oxbrow.TimeoutError, builtins.TimeoutError)
    try:
        raise _oxbrow.ConnectionError("x")
    except OSError:
        pytest.fail("an OSError handler caught _oxbrow.ConnectionError")
    except _oxbrow.OxbrowError:
        pass
