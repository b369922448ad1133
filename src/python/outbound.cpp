/*
 * Binds the engine's outbound connector and its streams to two Python classes. Static factories
 * turn a URI or TOML text into a connector, and connect_tcp blocks on the shared runtime to open a
 * connection, which it wraps together with that runtime in a stream object. Stream I/O mostly goes
 * through stream_call, which takes shared access to the instance, drops the interpreter lock for
 * the engine call, then takes it back to build the result or raise. Arguments are converted while
 * the interpreter lock is held, and a nullptr return means that a Python error has been set.
 */
#include "python/outbound.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "embed/embed.hpp"
#include "embed/outbound_runtime.hpp"
#include "python/error.hpp"
#include "python/frame.hpp"

namespace oxbrow::python {
namespace {

using embed::OutboundConnector;
using embed::OutboundStream;

using ConnectorObject = Instance<OutboundConnector>;
// The stream's lock cannot move, so the instance holds it behind a pointer.
using StreamObject = Instance<std::unique_ptr<OutboundStream>>;

// Past thirty years a deadline bounds nothing in practice; the deadline saturates there.
constexpr double kLongestTimeoutSecs = 946080000.0;

// ---- PyOutboundConnector ----

PyObject* new_connector(core::Result<OutboundConnector, embed::EmbedError> made) {
  // Both factories pass their engine result straight in, so a rejected URI and a rejected TOML
  // text surface as the same ConnectionError with the same prefix.
  if (!made) return raise(ErrorClass::ConnectionError, "failed to create connector: " + made.error().to_string());
  PyTypeObject* cls = outbound_connector_class();
  // A class that could not be created has already set its error, so nullptr is passed on without
  // raising again.
  return cls != nullptr ? new_instance(cls, std::move(*made)) : nullptr;
}

// The unnamed first parameter is unused because the method table marks this function METH_STATIC,
// so there is no instance to read.
PyObject* connector_from_vexo_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  // The number after the name list is how many arguments are required. Optional ones beyond it are
  // left as nullptr in `arg`, which connect_tcp relies on for its timeout.
  if (!match_arguments("from_vexo_uri", args, nargs, kwnames, {"uri"}, 1, arg)) return nullptr;
  const auto text = to_text(arg[0], "uri");
  if (!text) return nullptr;
  return new_connector(OutboundConnector::from_vexo_uri(*text));
}

// Follows the same path as from_vexo_uri, with the text handed to the engine's TOML parser
// instead. Text that cannot be converted returns before the parser runs.
PyObject* connector_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("from_toml", args, nargs, kwnames, {"config_toml"}, 1, arg)) return nullptr;
  const auto text = to_text(arg[0], "config_toml");
  if (!text) return nullptr;
  return new_connector(OutboundConnector::from_toml(*text));
}

// Checks the text without creating a connector object. Success yields the hop count as an int, so
// a caller learns of failure by the ConnectionError and not by a false return value.
PyObject* connector_validate_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("validate_config", args, nargs, kwnames, {"config_toml"}, 1, arg)) return nullptr;
  const auto text = to_text(arg[0], "config_toml");
  if (!text) return nullptr;
  const auto hops = OutboundConnector::validate_config(*text);
  if (!hops) return raise(ErrorClass::ConnectionError, "config validation failed: " + hops.error().to_string());
  return PyLong_FromSize_t(*hops);
}

PyObject* connector_upstream_count(PyObject* self, PyObject*) {
  auto* inst = as_instance<OutboundConnector>(self);
  // Shared access must be held before `value` is read and lasts until the function returns. When
  // it is refused the method returns with the error already set.
  SharedAccess<OutboundConnector> access(inst);
  if (!access) return nullptr;
  return PyLong_FromSize_t(inst->value->upstream_count());
}

// Returns a dict of the converted host and port plus the connector's hop count. It does not go
// through the runtime or connect_outbound, so it neither blocks nor gives up the interpreter lock.
PyObject* connector_preview_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments("preview_connect", args, nargs, kwnames, {"host", "port"}, 2, arg)) return nullptr;
  auto* inst = as_instance<OutboundConnector>(self);
  SharedAccess<OutboundConnector> access(inst);
  if (!access) return nullptr;
  const auto host = to_text(arg[0], "host");
  if (!host) return nullptr;
  // The port is narrowed to 16 bits here, so a number such as 70000 cannot get into the dict.
  const auto port = to_u16(arg[1], "port");
  if (!port) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef host_obj = PyRef::steal(text_to_py(*host));
  PyRef port_obj = PyRef::steal(PyLong_FromLong(*port));
  PyRef hops_obj = PyRef::steal(PyLong_FromSize_t(inst->value->hop_count()));
  // PyDict_SetItemString takes its own reference, so the PyRef objects still drop theirs at the
  // end of the function. If one object or insertion fails, the partly filled dict is released by
  // its PyRef too.
  if (!host_obj || !port_obj || !hops_obj || PyDict_SetItemString(dict.get(), "target_host", host_obj.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "target_port", port_obj.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "hop_count", hops_obj.get()) < 0) {
    return nullptr;
  }
  // Ownership passes to the caller; without release() the PyRef destructor would free the dict
  // being returned.
  return dict.release();
}

// None, or a finite positive number of seconds; ValueError otherwise.
std::optional<std::optional<std::chrono::nanoseconds>> connect_timeout(PyObject* obj) {
  // Two levels of optional keep two cases apart: an empty outer value means a Python error is set,
  // while a filled outer value with an empty inner one means that no timeout was given.
  if (obj == nullptr || obj == Py_None) return std::optional<std::chrono::nanoseconds>();
  const auto secs = to_double(obj, "timeout");
  if (!secs) return std::nullopt;
  // The finite check has to be explicit, since NaN compares false with `<= 0.0` and infinity is
  // greater than zero.
  if (!std::isfinite(*secs) || *secs <= 0.0) {
    raise_value_error("timeout must be finite and positive");
    return std::nullopt;
  }
  // Bounding comes before the scaling so that the cast cannot overflow: 946080000 seconds is about
  // 9.46e17 nanoseconds, well under the int64 limit of about 9.22e18.
  const double bounded = std::min(*secs, kLongestTimeoutSecs);
  // Rounding up keeps a tiny positive timeout from becoming zero. For example, 1e-10 seconds is
  // 0.1 nanoseconds and turns into 1 nanosecond.
  return std::optional(std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(bounded * 1e9))));
}

// Converts the arguments, connects without the interpreter lock, then wraps the connection in a
// stream object. Shared access to the connector is held for the whole wait, because the connect
// works on a reference into the instance.
PyObject* connector_connect_tcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!match_arguments("connect_tcp", args, nargs, kwnames, {"host", "port", "timeout"}, 2, arg)) return nullptr;
  auto* inst = as_instance<OutboundConnector>(self);
  SharedAccess<OutboundConnector> access(inst);
  if (!access) return nullptr;
  auto host = to_text(arg[0], "host");
  if (!host) return nullptr;
  const auto port = to_u16(arg[1], "port");
  if (!port) return nullptr;
  // This early conversion just fixes the order of errors. With an empty host, a timeout of the
  // wrong type is reported first, but a timeout of -1 is a number and passes here, so the empty
  // host is reported before connect_timeout rejects the range.
  if (arg[2] != nullptr && arg[2] != Py_None) {
    if (!to_double(arg[2], "timeout")) return nullptr;
  }
  if (host->empty()) return raise_value_error("host must not be empty");
  const auto timeout = connect_timeout(arg[2]);
  if (!timeout) return nullptr;
  // The runtime is obtained before the connect because it drives it, and it is later moved into
  // the stream, which needs it for its own I/O.
  auto runtime = embed::OutboundRuntime::shared();
  if (!runtime) return raise(ErrorClass::ConnectionError, runtime.error());
  const OutboundConnector& connector = *inst->value;
  // The lambda runs without the interpreter lock, so it must touch no Python object. It works on
  // the converted host, port and timeout, and its captured references stay valid because block_on
  // finishes before this frame ends.
  auto connected = without_gil([&] {
    return (*runtime)->block_on(embed::connect_outbound(connector, std::move(*host), *port, *timeout));
  });
  if (!connected) {
    return raise(ErrorClass::ConnectionError, "outbound connect failed: " + connected.error().to_string());
  }
  // The lock is held again from here on, as creating the class and the instance requires it. A
  // failure in this part drops the new connection through its destructors.
  PyTypeObject* cls = outbound_stream_class();
  if (cls == nullptr) return nullptr;
  // Runtime and transport move into one heap object. Nothing in the stream points back to the
  // Python connector, so the connector may be released first.
  return new_instance(cls, std::make_unique<OutboundStream>(std::move(*runtime), std::move(*connected)));
}

// The static entries take no `$self` in their signature line. CPython reads the text before `--`
// as the signature for introspection, so it must match the names given to match_arguments. The
// all-null entry ends the table.
PyMethodDef kConnectorMethods[] = {
    {"from_vexo_uri", method<&connector_from_vexo_uri>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_vexo_uri(uri)\n--\n\nCreate a connector from a vexo-style URI string."},
    {"from_toml", method<&connector_from_toml>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_toml(config_toml)\n--\n\nCreate a connector from a TOML config string."},
    {"validate_config", method<&connector_validate_config>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "validate_config(config_toml)\n--\n\nValidate that a TOML config is usable for outbound connections.\n\n"
     "Returns the number of hops in the first upstream's chain."},
    {"upstream_count", method<&connector_upstream_count>(), METH_NOARGS,
     "upstream_count($self)\n--\n\nGet the number of upstreams configured."},
    {"connect_tcp", method<&connector_connect_tcp>(), METH_FASTCALL | METH_KEYWORDS,
     "connect_tcp($self, host, port, timeout=None)\n--\n\n"
     "Open a native outbound TCP stream. No local listener is created."},
    {"preview_connect", method<&connector_preview_connect>(), METH_FASTCALL | METH_KEYWORDS,
     "preview_connect($self, host, port)\n--\n\nGet connection metadata for a target host:port.\n\n"
     "Resolves the first hop endpoint and returns metadata about the\n"
     "configured chain without actually connecting."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kConnectorDoc =
    "Python-accessible outbound connector for direct proxy chain connections.\n\n"
    "Wraps the engine's `OutboundConnector` and gives Python a way to make outbound TCP\n"
    "connections through a configured proxy chain without starting a listener service.\n\n"
    "The returned stream owns the asynchronous runtime that its transport needs, so it\n"
    "remains usable after the connector is dropped.\n\n"
    "Blocking methods release the Python interpreter lock while they wait for network I/O.";

// ---- PyOutboundStream ----

OutboundStream& stream_of(PyObject* self) { return **as_instance<std::unique_ptr<OutboundStream>>(self)->value; }

// Turns a refusal, where the operation did not run, into a Python error. A poisoned lock is a
// ConnectionError, and the remaining case is reported as ConnectionClosedError so that callers can
// tell a closed stream from a failed transfer.
PyObject* raise_refused(OutboundStream::Refused refused) {
  if (refused == OutboundStream::Refused::Poisoned) {
    return raise(ErrorClass::ConnectionError, "outbound stream lock poisoned");
  }
  return raise(ErrorClass::ConnectionClosedError, "outbound stream is closed");
}

// The frame of the blocking operations: shared access, then `op(stream)` without the interpreter
// lock (it takes the stream lock), then the result built by `build` or the error raised under
// `prefix`.
template <class Op, class Build>
PyObject* stream_call(PyObject* self, const char* prefix, Op&& op, Build&& build) {
  auto* inst = as_instance<std::unique_ptr<OutboundStream>>(self);
  // Access is declared before the stream reference and outlives the call, which keeps the
  // instance's pointer in place while other Python threads run.
  SharedAccess<std::unique_ptr<OutboundStream>> access(inst);
  if (!access) return nullptr;
  OutboundStream& stream = **inst->value;
  // The outcome has two layers: the outer one says whether the stream accepted the operation, the
  // inner one whether the operation succeeded. They are tested in that order because the inner
  // result exists only when the outer one holds a value.
  auto outcome = without_gil([&] { return op(stream); });
  if (!outcome) return raise_refused(outcome.error());
  auto& result = *outcome;
  if (!result) return raise(ErrorClass::ConnectionError, fmt::format("{} failed: {}", prefix, result.error()));
  // Operations without a value, such as flush, call `build` with no argument, while the others
  // pass their value on. Both forms run with the interpreter lock held, so `build` may create
  // Python objects.
  if constexpr (std::is_void_v<typename std::remove_reference_t<decltype(result)>::value_type>) {
    return build();
  } else {
    return build(*result);
  }
}

// Serves as the `build` step for operations that have nothing to report, and gives the caller its
// own reference to None.
PyObject* none() { Py_RETURN_NONE; }

// Reads straight into a new bytes object of `n` bytes, cut to what arrived: the only copy is the
// kernel's.
PyObject* read_into_bytes(PyObject* self, const char* prefix, std::size_t n, bool exact) {
  // With a null source the bytes start uninitialised, so they must not reach Python before the
  // read has filled them or the tail has been cut off. No other code holds this object yet, which
  // is why it may be written to without the interpreter lock.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (bytes == nullptr) return nullptr;
  // Until a build step releases it, this guard frees the buffer on refused access, a closed stream
  // or a failed read.
  PyRef owned = PyRef::steal(bytes);
  const std::span<char> buffer(PyBytes_AS_STRING(bytes), n);
  if (exact) {
    // An exact read reports no count: success means that the whole buffer is filled, so there is
    // nothing to cut.
    return stream_call(
        self, prefix, [&](OutboundStream& s) { return s.read_exactly(buffer); }, [&] { return owned.release(); });
  }
  return stream_call(
      self, prefix, [&](OutboundStream& s) { return s.read_some(buffer); },
      [&](std::size_t got) -> PyObject* {
        // _PyBytes_Resize needs the sole reference and may move the object, so the guard lets go
        // first. On failure it frees the object and clears `out`, leaving nothing to release. With
        // n = 4096 and got = 100 the result is a bytes object of length 100; with got equal to n
        // the resize is skipped.
        PyObject* out = owned.release();
        if (got < n && _PyBytes_Resize(&out, static_cast<Py_ssize_t>(got)) < 0) return nullptr;
        return out;
      });
}

PyObject* stream_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("read", args, nargs, kwnames, {"n"}, 1, arg)) return nullptr;
  const auto n = to_i64(arg[0], "n");
  if (!n) return nullptr;
  // -1 is the one negative length with a meaning, read until the end, so -2 and below are refused
  // before the value is cast to an unsigned size.
  if (*n < -1) return raise_value_error("read length must be -1 or non-negative");
  // The limit is checked before the buffer is allocated, so a huge `n` costs no memory. It does
  // not apply to -1, whose size is unknown at this point.
  if (*n > static_cast<int64_t>(embed::kMaxOutboundRead)) {
    return raise_value_error(fmt::format("read length {} exceeds maximum {}", *n, embed::kMaxOutboundRead));
  }
  if (*n >= 0) return read_into_bytes(self, "read", static_cast<std::size_t>(*n), false);
  // The total is not known beforehand, so the data is gathered in a string without the interpreter
  // lock and then copied into a bytes object once the lock is back.
  return stream_call(
      self, "read", [](OutboundStream& s) { return s.read_to_end(); },
      [](const std::string& data) {
        return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
      });
}

PyObject* stream_readexactly(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("readexactly", args, nargs, kwnames, {"n"}, 1, arg)) return nullptr;
  // Parsed as unsigned because, unlike read, this method has no -1 form. Zero passes the check and
  // asks for an empty buffer.
  const auto n = to_u64(arg[0], "n");
  if (!n) return nullptr;
  if (*n > embed::kMaxOutboundRead) {
    return raise_value_error(fmt::format("readexactly length {} exceeds maximum {}", *n, embed::kMaxOutboundRead));
  }
  return read_into_bytes(self, "readexactly", static_cast<std::size_t>(*n), true);
}

// A bytes object (or subclass) as a view of its own buffer; the caller's reference keeps it.
std::optional<std::span<const char>> bytes_view(PyObject* obj) {
  // Only bytes and its subclasses pass; a bytearray is refused. The view is read while other
  // Python threads run, and bytes objects are immutable, whereas a bytearray could be resized
  // under it.
  if (!PyBytes_Check(obj)) {
    type_mismatch(obj, "PyBytes");
    note_argument("data");
    return std::nullopt;
  }
  return std::span<const char>(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

// Returns the count reported by write_some, so a caller can see how much of `data` was taken. Use
// sendall when the whole buffer must go out.
PyObject* stream_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("write", args, nargs, kwnames, {"data"}, 1, arg)) return nullptr;
  const auto data = bytes_view(arg[0]);
  if (!data) return nullptr;
  return stream_call(
      self, "write", [&](OutboundStream& s) { return s.write_some(*data); },
      [](std::size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* stream_sendall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("sendall", args, nargs, kwnames, {"data"}, 1, arg)) return nullptr;
  const auto data = bytes_view(arg[0]);
  if (!data) return nullptr;
  // The operation gives no count, so the Python result is None on success and an exception
  // otherwise.
  return stream_call(self, "sendall", [&](OutboundStream& s) { return s.write_all(*data); }, none);
}

PyObject* stream_drain(PyObject* self, PyObject*) {
  return stream_call(self, "drain", [](OutboundStream& s) { return s.flush(); }, none);
}

// Goes through stream_call like the other transfers, so a refusal and a failed shutdown raise
// different messages.
PyObject* stream_write_eof(PyObject* self, PyObject*) {
  return stream_call(self, "write_eof", [](OutboundStream& s) { return s.shutdown_write(); }, none);
}

// The stream lock is waited for without the interpreter lock: a holder may be waiting for the
// network and needs the interpreter lock to finish.
bool stream_closed(PyObject* self) {
  // Takes no access of its own; the callers in this file hold shared access before they call it.
  OutboundStream& stream = stream_of(self);
  return without_gil([&] { return stream.closed(); });
}

// Does not use stream_call, because close() has a single result layer: it either ran or was
// refused. The method table also lists this function as wait_closed, so both Python names do the
// same work.
PyObject* stream_close(PyObject* self, PyObject*) {
  auto* inst = as_instance<std::unique_ptr<OutboundStream>>(self);
  SharedAccess<std::unique_ptr<OutboundStream>> access(inst);
  if (!access) return nullptr;
  OutboundStream& stream = **inst->value;
  const auto closed = without_gil([&] { return stream.close(); });
  if (!closed) return raise_refused(closed.error());
  Py_RETURN_NONE;
}

PyObject* stream_is_closing(PyObject* self, PyObject*) {
  SharedAccess<std::unique_ptr<OutboundStream>> access(as_instance<std::unique_ptr<OutboundStream>>(self));
  if (!access) return nullptr;
  return PyBool_FromLong(stream_closed(self));
}

// The `closed` property and is_closing() share one implementation, so they cannot disagree.
PyObject* stream_closed_getter(PyObject* self, void*) { return stream_is_closing(self, nullptr); }

// A missing address becomes None here, whereas get_extra_info answers a missing address with the
// caller's default.
PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(*text);
}

PyObject* stream_peername(PyObject* self, void*) { return optional_text(stream_of(self).peername()); }
PyObject* stream_sockname(PyObject* self, void*) { return optional_text(stream_of(self).sockname()); }

PyObject* stream_get_extra_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments("get_extra_info", args, nargs, kwnames, {"name", "default"}, 2, arg)) return nullptr;
  SharedAccess<std::unique_ptr<OutboundStream>> access(as_instance<std::unique_ptr<OutboundStream>>(self));
  if (!access) return nullptr;
  const auto name = to_text(arg[0], "name");
  if (!name) return nullptr;
  const OutboundStream& stream = stream_of(self);
  // Points at the stream's own optional to avoid copying it. It stays null for a name that is not
  // an address.
  const std::optional<std::string>* field = nullptr;
  if (*name == "peername") field = &stream.peername();
  if (*name == "sockname") field = &stream.sockname();
  // The hop count is returned as text, so a chain of two hops gives the string "2" and not the int
  // 2.
  if (*name == "hop_count") return text_to_py(std::to_string(stream.hop_count()));
  if (field != nullptr && *field) return text_to_py(**field);
  // Reached for an unknown name and for a known address that is absent. `arg[1]` is borrowed from
  // the caller, so a new reference has to be made for the return.
  return Py_NewRef(arg[1]);
}

PyObject* stream_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The three exception arguments are required but not looked at. A failed close raises from here;
// otherwise False is returned, so an exception from the with block carries on.
PyObject* stream_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!match_arguments("__exit__", args, nargs, kwnames, {"_exc_type", "_exc_value", "_traceback"}, 3, arg)) {
    return nullptr;
  }
  PyRef closed = PyRef::steal(stream_close(self, nullptr));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

// Written to the process's own standard error: the warning must reach it even when Python's
// sys.stderr is redirected or gone.
PyObject* stream_del(PyObject* self, PyObject*) {
  SharedAccess<std::unique_ptr<OutboundStream>> access(as_instance<std::unique_ptr<OutboundStream>>(self));
  if (!access) return nullptr;
  OutboundStream& stream = stream_of(self);
  // A stream that was closed explicitly ends here, so the warning appears just for those still
  // open.
  if (stream_closed(self)) Py_RETURN_NONE;
  constexpr std::string_view kWarning = "Warning: outbound stream was not explicitly closed; cleaning up\n";
  std::fwrite(kWarning.data(), 1, kWarning.size(), stderr);
  std::fflush(stderr);
  // The result is discarded, so a refused close raises nothing from cleanup.
  without_gil([&] { (void)stream.close(); });
  Py_RETURN_NONE;
}

// Some("...") with the quote and backslash escaped, as the peer name is shown.
std::string quoted_option(const std::optional<std::string>& text) {
  // An absent name gives a bare None without quotes, so it differs from a name whose text is
  // "None", which is shown inside Some(...).
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

PyObject* stream_repr(PyObject* self) {
  SharedAccess<std::unique_ptr<OutboundStream>> access(as_instance<std::unique_ptr<OutboundStream>>(self));
  if (!access) return nullptr;
  const OutboundStream& stream = stream_of(self);
  // Asking for the closed state may wait for the stream lock, so repr() can pause while another
  // thread is in an operation on the same stream. The flag is formatted by fmt and reads `true` or
  // `false` in lower case.
  const bool closed = stream_closed(self);
  return text_to_py(fmt::format("OutboundStream(peername={}, hop_count={}, closed={})", quoted_option(stream.peername()),
                                stream.hop_count(), closed));
}

PyMethodDef kStreamMethods[] = {
    {"is_closing", method<&stream_is_closing>(), METH_NOARGS, "is_closing($self)\n--\n\n"},
    {"get_extra_info", method<&stream_get_extra_info>(), METH_FASTCALL | METH_KEYWORDS,
     "get_extra_info($self, name, default)\n--\n\n"},
    {"read", method<&stream_read>(), METH_FASTCALL | METH_KEYWORDS, "read($self, n)\n--\n\n"},
    {"readexactly", method<&stream_readexactly>(), METH_FASTCALL | METH_KEYWORDS, "readexactly($self, n)\n--\n\n"},
    {"write", method<&stream_write>(), METH_FASTCALL | METH_KEYWORDS, "write($self, data)\n--\n\n"},
    {"sendall", method<&stream_sendall>(), METH_FASTCALL | METH_KEYWORDS, "sendall($self, data)\n--\n\n"},
    {"drain", method<&stream_drain>(), METH_NOARGS, "drain($self)\n--\n\n"},
    {"write_eof", method<&stream_write_eof>(), METH_NOARGS, "write_eof($self)\n--\n\n"},
    {"close", method<&stream_close>(), METH_NOARGS, "close($self)\n--\n\n"},
    {"wait_closed", method<&stream_close>(), METH_NOARGS, "wait_closed($self)\n--\n\n"},
    {"__enter__", method<&stream_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", method<&stream_exit>(), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"__del__", method<&stream_del>(), METH_NOARGS, "__del__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter slots are null, which makes these attributes read-only in Python.
PyGetSetDef kStreamGetters[] = {
    {"closed", entry<&stream_closed_getter>, nullptr, nullptr, nullptr},
    {"peername", entry<&stream_peername>, nullptr, nullptr, nullptr},
    {"sockname", entry<&stream_sockname>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kStreamDoc =
    "A connected native outbound stream.\n\n"
    "This deliberately exposes a small socket/asyncio-stream compatible surface\n"
    "instead of a file descriptor. Advanced transports (TLS, WebSocket, H2,\n"
    "and multi-hop chains) do not necessarily have a meaningful OS socket after\n"
    "the first hop. `recv`/`sendall` aliases are provided for vexo programs;\n"
    "`read`/`write` are the canonical APIs.";

// One slot for each class, filled by make_class on first use, so later calls get the same class
// object.
PyTypeObject* g_connector = nullptr;
PyTypeObject* g_stream = nullptr;

}  // namespace

PyTypeObject* outbound_connector_class() {
  return make_class(g_connector, {"_oxbrow.PyOutboundConnector", sizeof(ConnectorObject), kConnectorMethods,
                                  &dealloc_instance<OutboundConnector>, nullptr, kConnectorDoc});
}

// Unlike the connector class, this one also passes property getters and a repr. The instance holds
// a unique_ptr, so releasing the object destroys the stream as well.
PyTypeObject* outbound_stream_class() {
  return make_class(g_stream, {"_oxbrow.PyOutboundStream", sizeof(StreamObject), kStreamMethods,
                               &dealloc_instance<std::unique_ptr<OutboundStream>>, nullptr, kStreamDoc, kStreamGetters,
                               entry<&stream_repr>});
}

}  // namespace oxbrow::python
