/*
 * Starts an embedded service from a list of arguments and hands Python an object that owns it
 * until it is closed or dropped. Construction parses the arguments, compiles them to a TOML
 * configuration, starts the service from that, and only then makes the object. Properties read it
 * under shared access, while closing takes exclusive access and the handle with it. An atomic
 * state decides which close does the work, so the service is stopped and uncounted once. Two
 * process-wide counters follow constructed and still open objects.
 */
#include "python/connection.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embed/embed.hpp"
#include "python/error.hpp"
#include "python/frame.hpp"
#include "python/service_classes.hpp"
#include "python/vexo_translation.hpp"
#include "vexo/args.hpp"
#include "vexo/translate/entry.hpp"

namespace oxbrow::python {
namespace {

// connection_new leaves an object in created, with its service already running, so a close has to
// accept that state as open.
enum class State : uint8_t { created = 0, connecting = 1, connected = 2, closing = 3, closed = 4, failed = 5 };

const char* state_text(State s) {
  switch (s) {
    case State::created: return "created";
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::closing: return "closing";
    case State::closed: return "closed";
    case State::failed: return "failed";
  }
  return "unknown";
}

// The handle is present while the object still owes its service a stop; each way of closing
// empties it. The error is set only by a shutdown that failed.
struct Connection {
  std::optional<embed::ServiceHandle> handle;
  std::string config;
  std::optional<std::string> bound;
  std::optional<std::string> remote;
  std::optional<std::string> peername;
  std::optional<std::string> sockname;
  std::optional<std::string> error;
  // An atomic can't be moved, and a Connection is moved into its Python object, so the state lives
  // behind a pointer.
  std::shared_ptr<std::atomic<State>> state = std::make_shared<std::atomic<State>>(State::created);
};

using ConnectionObject = Instance<Connection>;

// Services started by a constructor and not yet closed, and constructors that succeeded.
std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_total_created{0};

// Stops at zero instead of wrapping, because reset_connection_stats can zero the count while
// services run. With two open, a reset and then a close leaves 0, not the largest 64-bit number. A
// failed exchange reloads the value, so the zero test is made again on each turn.
void decrease_live() {
  uint64_t live = g_live.load();
  while (live > 0 && !g_live.compare_exchange_weak(live, live - 1)) {
  }
}

// Includes closing, so that a second close doesn't start while the first is still waiting.
bool is_done(State s) { return s == State::closing || s == State::closed || s == State::failed; }

// Moves the state to closing; false when a close has already begun or ended.
bool begin_close(std::atomic<State>& state) {
  State current = state.load();
  while (!is_done(current)) {
    // A failed exchange puts the present state in `current`, and the loop condition then judges
    // that one.
    if (state.compare_exchange_weak(current, State::closing)) return true;
  }
  return false;
}

PyObject* raise_connection(const std::string& message) { return raise(ErrorClass::ConnectionError, message); }

// Flattens the call into one argument list: PyConnection(["a", "b"], "c") gives a, b, c. An empty
// result tells the caller that a Python exception is to be passed on.
std::optional<std::vector<std::string>> command_line(PyObject* args) {
  const Py_ssize_t count = PyTuple_Size(args);
  if (count < 1) {
    PyErr_SetString(PyExc_TypeError, "PyConnection() missing required positional argument: 'uris'");
    return std::nullopt;
  }
  PyObject* uris = PyTuple_GetItem(args, 0);
  // A str is a sequence too, but taking it as one would make every character a URI.
  if (PyUnicode_Check(uris)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be taken as a list of URIs");
    note_argument("uris");
    return std::nullopt;
  }
  auto list = to_arg_list(uris, "uris");
  if (!list) return std::nullopt;
  for (Py_ssize_t i = 1; i < count; ++i) {
    auto text = to_text(PyTuple_GetItem(args, i), "args");
    if (!text) return std::nullopt;
    list->push_back(std::move(*text));
  }
  return list;
}

std::string unsupported_names(const vexo::CompatServicePlan& plan) {
  std::string out;
  for (const auto& feature : plan.unsupported_features()) {
    if (!out.empty()) out += ", ";
    out += feature.feature;
  }
  return out;
}

// Each failure returns null with an exception set. Everything before the start works on plain
// data, so those early returns have no service to stop.
PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The interpreter may pass null when there are no keywords; an empty dict is accepted as well.
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    PyErr_SetString(PyExc_TypeError, "PyConnection() takes no keyword arguments");
    return nullptr;
  }
  auto list = command_line(args);
  if (!list) return nullptr;
  // Tests the flattened list, so an empty `uris` followed by "x" passes and leaves x to the
  // parser.
  if (list->empty()) return raise_connection("at least one URI argument is required");
  auto parsed = vexo::parse_vexo_args(*list);
  if (!parsed) return raise_connection("argument parse error: " + parsed.error().to_string());
  // The work without the GIL must touch no Python object; it sees only the parsed arguments, and
  // errors are raised after the GIL is held again.
  auto plan = without_gil([&] { return vexo::compile_vexo_service(*parsed); });
  if (!plan) return raise_connection("translation failed: " + plan.error().to_string());
  if (!plan->unsupported_features().empty()) {
    return raise(ErrorClass::UnsupportedFeatureError, "unsupported features: " + unsupported_names(*plan));
  }
  auto handle = without_gil([&]() -> core::Result<embed::ServiceHandle, embed::EmbedError> {
    auto config = embed::ServiceConfig::from_toml(plan->toml);
    if (!config) return core::unexpected(std::move(config).error());
    return embed::EmbeddedService::start(std::move(*config));
  });
  if (!handle) return raise_connection("startup failed: " + handle.error().to_string());
  Connection connection;
  connection.config = plan->toml;
  const auto addresses = handle->bound_addresses();
  // Only the first listener's address is kept. Without a listener, `bound` stays empty and
  // sockname reads as None.
  if (!addresses.listeners.empty()) connection.bound = socket_text(addresses.listeners.front().second);
  connection.handle = std::move(*handle);
  // The object owns the service from here; a failure to make it releases the handle, which stops it.
  PyObject* obj = new_instance(type, std::move(connection));
  if (obj == nullptr) return nullptr;
  // Counted only once the object exists, so a failed constructor changes neither counter. The
  // total goes up first, and connection_stats reads it last, so a new service isn't seen as live
  // before it is in the total.
  ++g_total_created;
  ++g_live;
  return obj;
}

// Runs `read` while shared access is held, and returns null without calling it when access is
// refused.
template <class Read>
PyObject* read_shared(PyObject* self, Read&& read) {
  auto* inst = as_instance<Connection>(self);
  SharedAccess<Connection> access(inst);
  if (!access) return nullptr;
  return read(*inst->value);
}

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(*text);
}

PyObject* get_state(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) { return text_to_py(state_text(c.state->load())); });
}
// False while a shutdown is still under way: closing is not yet closed, but failed is.
PyObject* get_closed(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) {
    const State s = c.state->load();
    return PyBool_FromLong(s == State::closed || s == State::failed);
  });
}
PyObject* get_config(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) { return text_to_py(c.config); });
}
PyObject* get_peername(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) { return optional_text(c.peername); });
}
PyObject* get_sockname(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) { return optional_text(c.sockname ? c.sockname : c.bound); });
}

// The state is always included; the other keys are left out when they have no value, rather than
// set to None. The dict is released to the caller only when complete, and an early return frees
// it.
PyObject* get_extra_info(PyObject* self, void*) {
  return read_shared(self, [](const Connection& c) -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "state", text_to_py(state_text(c.state->load())))) return nullptr;
    if (c.bound && !set_item(dict.get(), "bound_addr", text_to_py(*c.bound))) return nullptr;
    if (c.remote && !set_item(dict.get(), "remote_addr", text_to_py(*c.remote))) return nullptr;
    if (c.error && !set_item(dict.get(), "error", text_to_py(*c.error))) return nullptr;
    return dict.release();
  });
}

// Without a listener this reads Connection(state='created', bound='None').
PyObject* connection_repr(PyObject* self) {
  return read_shared(self, [](const Connection& c) {
    return text_to_py(std::string("Connection(state='") + state_text(c.state->load()) + "', bound='" +
                      c.bound.value_or("None") + "')");
  });
}

// Stops the service once. A failed shutdown is raised the first time and leaves the state
// "failed" with the error kept; the service is no longer owned, so a later close is a no-op.
PyObject* close_connection(PyObject* self) {
  auto* inst = as_instance<Connection>(self);
  ExclusiveAccess<Connection> access(inst);
  if (!access) return nullptr;
  Connection& c = *inst->value;
  if (!begin_close(*c.state)) Py_RETURN_NONE;
  // Moving from an optional leaves it engaged, so the exchange is what empties the member. From
  // here the local handle is the sole owner, and dealloc finds nothing to stop.
  std::optional<embed::ServiceHandle> handle = std::exchange(c.handle, std::nullopt);
  if (handle) {
    // The shutdown blocks, so other Python threads may run meanwhile; they find the state at
    // closing.
    auto stopped = without_gil([&] { return handle->shutdown(); });
    if (!stopped) {
      // The message is stored before the state turns to failed, and stays readable through
      // extra_info.
      c.error = "shutdown error: " + stopped.error().to_string();
      c.state->store(State::failed);
      decrease_live();
      return raise_connection(*c.error);
    }
  }
  c.state->store(State::closed);
  decrease_live();
  Py_RETURN_NONE;
}

PyObject* connection_close(PyObject* self, PyObject*) { return close_connection(self); }

PyObject* connection_wait_closed(PyObject* self, PyObject*) { return close_connection(self); }

PyObject* connection_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Closes whether or not the body raised; the three arguments are borrowed and only checked for
// presence. A failed close raises from here, otherwise False lets the body's own exception
// continue.
PyObject* connection_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("_exc_type"), const_cast<char*>("_exc_value"), const_cast<char*>("_traceback"),
                    nullptr};
  PyObject *a = nullptr, *b = nullptr, *c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", kwlist, &a, &b, &c)) return nullptr;
  PyRef closed = PyRef::steal(close_connection(self));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

// No asynchronous runtime runs on a Python thread, so the service is stopped here, waiting.
PyObject* connection_del(PyObject* self, PyObject*) {
  // After an earlier close this prints nothing. Releasing the handle yields no result to check, so
  // the state ends as closed and no error is kept.
  auto* inst = as_instance<Connection>(self);
  ExclusiveAccess<Connection> access(inst);
  if (!access) return nullptr;
  Connection& c = *inst->value;
  if (!begin_close(*c.state)) Py_RETURN_NONE;
  std::fputs("Warning: Connection object was not properly closed. Calling close() in __del__.\n", stderr);
  if (std::optional<embed::ServiceHandle> handle = std::exchange(c.handle, std::nullopt)) {
    std::fputs("could not schedule shutdown in __del__: there is no asynchronous runtime on this thread; "
               "dropping handle to be reaped by runtime\n",
               stderr);
    handle.reset();
  }
  c.state->store(State::closed);
  decrease_live();
  Py_RETURN_NONE;
}

// A dropped object that still owns its service stops it and waits; the counters stay.
void connection_dealloc(PyObject* self) {
  auto* inst = as_instance<Connection>(self);
  if (inst->value && inst->value->handle) {
    // Stopping waits, so the GIL is given up for it. The inner block ends before dealloc_instance,
    // which needs the GIL back to free the object.
    ReleaseGil released;
    inst->value->handle.reset();
  }
  dealloc_instance<Connection>(self);
}

PyObject* connection_stats(PyObject*, PyObject*) {
  const uint64_t live = g_live.load();
  const uint64_t total = g_total_created.load();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "live", PyLong_FromUnsignedLongLong(live)) ||
      !set_item(dict.get(), "total_created", PyLong_FromUnsignedLongLong(total))) {
    return nullptr;
  }
  return dict.release();
}

// Services that are still open are not stopped, only forgotten by the count; closing them later
// keeps it from going below zero.
PyObject* reset_connection_stats(PyObject*, PyObject*) {
  g_live.store(0);
  g_total_created.store(0);
  Py_RETURN_NONE;
}

// The null setters make these attributes read-only. The type keeps pointing into this table and
// the next, so both must have static storage.
PyGetSetDef kGetters[] = {
    {"state", entry<&get_state>, nullptr, nullptr, nullptr},
    {"closed", entry<&get_closed>, nullptr, nullptr, nullptr},
    {"config", entry<&get_config>, nullptr, nullptr, nullptr},
    {"peername", entry<&get_peername>, nullptr, nullptr, nullptr},
    {"sockname", entry<&get_sockname>, nullptr, nullptr, nullptr},
    {"extra_info", entry<&get_extra_info>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text before the "--" line is what Python shows as each method's signature. The two static
// methods get no object, which is why their functions ignore the first parameter.
PyMethodDef kMethods[] = {
    {"close", method<&connection_close>(), METH_NOARGS, "close($self)\n--\n\n"},
    {"wait_closed", method<&connection_wait_closed>(), METH_NOARGS, "wait_closed($self)\n--\n\n"},
    {"__enter__", method<&connection_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", method<&connection_exit>(),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"__del__", method<&connection_del>(), METH_NOARGS, "__del__($self)\n--\n\n"},
    {"connection_stats", method<&connection_stats>(), METH_NOARGS | METH_STATIC, "connection_stats()\n--\n\n"},
    {"reset_connection_stats", method<&reset_connection_stats>(), METH_NOARGS | METH_STATIC,
     "reset_connection_stats()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* g_connection = nullptr;

}  // namespace

// Creates the class on the first call and returns the same pointer afterwards, without a new
// reference. A failed creation returns null with the exception set and caches nothing, so the next
// call tries again.
PyTypeObject* connection_class() {
  if (g_connection != nullptr) return g_connection;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(entry<&connection_dealloc>)},
      {Py_tp_getset, kGetters},
      {Py_tp_methods, kMethods},
      {Py_tp_repr, reinterpret_cast<void*>(entry<&connection_repr>)},
      {Py_tp_new, reinterpret_cast<void*>(entry<&connection_new>)},
      {Py_tp_doc, const_cast<char*>("PyConnection(uris, /, *args)\n--\n\n")},
      {0, nullptr},
  };
  // The flags leave out Py_TPFLAGS_BASETYPE, so Python code can't subclass it.
  PyType_Spec spec = {"_oxbrow.PyConnection", static_cast<int>(sizeof(ConnectionObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  g_connection = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_connection;
}

}  // namespace oxbrow::python
