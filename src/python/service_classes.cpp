/*
 * Exposes a service's life cycle to Python as three classes: a configuration, a service waiting to
 * start, and a handle on the running service. Parsing yields a configuration, a service holds its
 * own copy, starting uses that copy up and returns a handle, and shutdown uses up the handle. A
 * used-up object stays alive in Python with an empty value, so methods test the value before they
 * touch it. Queries take shared access, while starting and stopping take exclusive access because
 * they empty the value. Engine work that may take time runs without the interpreter lock, and its
 * errors go through raise_embed.
 */
#include "python/service_classes.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/ip.hpp"
#include "embed/embed.hpp"
#include "python/error.hpp"
#include "python/frame.hpp"

namespace oxbrow::python {
namespace {

using embed::EmbedError;
using embed::ServiceConfig;
using embed::ServiceHandle;

using ConfigObject = Instance<ServiceConfig>;
using ServiceObject = Instance<ServiceConfig>;
using HandleObject = Instance<ServiceHandle>;

// Picks the Python exception class by error kind and keeps the engine's message as it is.
PyObject* raise_embed(const EmbedError& e) {
  // The switch has no default label, so this starting value also covers a kind that has no case
  // yet.
  ErrorClass cls = ErrorClass::InternalError;
  switch (e.kind()) {
    case EmbedError::Kind::Config: cls = ErrorClass::ConfigError; break;
    case EmbedError::Kind::Runtime: cls = ErrorClass::InternalError; break;
    case EmbedError::Kind::Startup: cls = ErrorClass::StartupError; break;
    case EmbedError::Kind::Reload: cls = ErrorClass::ReloadError; break;
    case EmbedError::Kind::Shutdown: cls = ErrorClass::ShutdownError; break;
    case EmbedError::Kind::UnsupportedFeature: cls = ErrorClass::UnsupportedFeatureError; break;
    case EmbedError::Kind::Internal: cls = ErrorClass::InternalError; break;
  }
  return raise(cls, e.to_string());
}

// Loads a configuration from text or file without the interpreter lock; the result is a new
// instance of `cls`.
template <class Load>
PyObject* load_into(PyTypeObject* cls, Load&& load) {
  // `load` must not touch Python objects, since it runs while other threads hold the interpreter.
  // The lock is back before the error is raised or the instance is created.
  auto result = without_gil(std::forward<Load>(load));
  if (!result) return raise_embed(result.error());
  return new_instance(cls, std::move(*result));
}

// Shared by the configuration and service classes, which store the same C++ type and differ just
// in `cls`. The part of `format` after the colon is the function name that CPython puts into
// argument errors.
PyObject* from_toml_into(PyTypeObject* cls, PyObject* args, PyObject* kwargs, const char* format) {
  PyObject* obj = one_argument(args, kwargs, format, "toml_str");
  if (obj == nullptr) return nullptr;
  auto text = to_text(obj, "toml_str");
  if (!text) return nullptr;
  // Capturing by reference works because load_into runs the lambda before it returns, while `text`
  // still lives in this frame.
  return load_into(cls, [&] { return ServiceConfig::from_toml(*text); });
}

// Mirrors from_toml_into, but the file is read inside the lambda, so slow disk access does not
// hold up other Python threads.
PyObject* from_file_into(PyTypeObject* cls, PyObject* args, PyObject* kwargs, const char* format) {
  PyObject* obj = one_argument(args, kwargs, format, "path");
  if (obj == nullptr) return nullptr;
  auto path = to_text(obj, "path");
  if (!path) return nullptr;
  return load_into(cls, [&] { return ServiceConfig::from_file(*path); });
}

// ---- PyOxbrowConfig ----

PyObject* config_from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  // METH_STATIC supplies no class argument, so the class to instantiate is named here. A Python
  // subclass calling this still gets the base class.
  return from_toml_into(config_class(), args, kwargs, "O:from_toml");
}
PyObject* config_from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_file_into(config_class(), args, kwargs, "O:from_file");
}

PyObject* config_redacted_toml(PyObject* self, PyObject*) {
  auto* inst = as_instance<ServiceConfig>(self);
  SharedAccess<ServiceConfig> access(inst);
  if (!access) return nullptr;
  // The reference stays usable without the interpreter lock because `access` is held until the
  // function returns.
  const ServiceConfig& config = *inst->value;
  auto text = without_gil([&] { return config.redacted_toml(); });
  if (!text) return raise_embed(text.error());
  return text_to_py(*text);
}

// Both loaders are static, so a configuration is made from text or a file and not from an existing
// instance. The all-null entry ends the table.
PyMethodDef kConfigMethods[] = {
    {"from_toml", method<&config_from_toml>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_toml(toml_str)\n--\n\n"},
    {"from_file", method<&config_from_file>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"redacted_toml", method<&config_redacted_toml>(), METH_NOARGS, "redacted_toml($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- PyOxbrowService ----

PyObject* service_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:PyOxbrowService", "config");
  if (obj == nullptr) return nullptr;
  PyTypeObject* cfg = config_class();
  if (cfg == nullptr) return nullptr;
  // The check must come before as_instance, which treats the object as an Instance of
  // ServiceConfig. A service object has that same C++ layout, so this Python class test is what
  // keeps one from being passed as a configuration.
  if (!PyObject_TypeCheck(obj, cfg)) {
    type_mismatch(obj, "PyOxbrowConfig");
    note_argument("config");
    return nullptr;
  }
  auto* source = as_instance<ServiceConfig>(obj);
  SharedAccess<ServiceConfig> access(source);
  if (!access) return nullptr;
  // The configuration is copied and not moved, so the Python object remains usable and can serve
  // to create further services. Starting later consumes the service's copy alone.
  return new_instance(type, ServiceConfig(*source->value));
}

// Skips the separate configuration object: the parsed result goes straight into a service
// instance.
PyObject* service_from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_toml_into(service_class(), args, kwargs, "O:from_toml");
}
PyObject* service_from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_file_into(service_class(), args, kwargs, "O:from_file");
}

// Callers must hold exclusive access and must have checked that the value is present, because it
// is dereferenced at once.
PyObject* start_service(ServiceObject* inst, std::optional<embed::CompatibilityOptions> options) {
  ServiceConfig config = std::move(*inst->value);
  // A moved-from optional still counts as filled, so it has to be reset by hand. This happens
  // before the start is attempted, so a failed start uses up the configuration too, and a second
  // call then raises "service already started".
  inst->value.reset();
  // Startup runs without the interpreter lock; configuration and options are plain C++ values
  // moved into the call.
  auto handle = without_gil([&] { return embed::EmbeddedService::start(std::move(config), std::move(options)); });
  if (!handle) return raise_embed(handle.error());
  PyTypeObject* cls = handle_class();
  if (cls == nullptr) return nullptr;
  return new_instance(cls, std::move(*handle));
}

PyObject* service_start(PyObject* self, PyObject*) {
  auto* inst = as_instance<ServiceConfig>(self);
  // Exclusive access comes before the test for a value, so two threads cannot both find the
  // configuration present and start it twice.
  ExclusiveAccess<ServiceConfig> access(inst);
  if (!access) return nullptr;
  // An empty value is the sole record of an earlier start; there is no separate flag.
  if (!inst->value) return raise(ErrorClass::OxbrowError, "service already started");
  return start_service(inst, std::nullopt);
}

PyObject* service_start_compat(PyObject* self, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("auth_timeout_seconds"), const_cast<char*>("system_proxy"), nullptr};
  PyObject* timeout_obj = nullptr;
  PyObject* proxy_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:start_with_compatibility_options", kwlist, &timeout_obj,
                                   &proxy_obj)) {
    return nullptr;
  }
  auto* inst = as_instance<ServiceConfig>(self);
  ExclusiveAccess<ServiceConfig> access(inst);
  if (!access) return nullptr;
  // Both arguments are converted before the configuration is taken, so a bad one leaves the
  // service ready for another attempt. It is also reported ahead of "service already started".
  auto timeout = to_u64(timeout_obj, "auth_timeout_seconds");
  if (!timeout) return nullptr;
  auto system_proxy = to_bool(proxy_obj, "system_proxy");
  if (!system_proxy) return nullptr;
  if (!inst->value) return raise(ErrorClass::OxbrowError, "service already started");
  // The seconds type is signed, so the unsigned input is capped at its maximum before the cast.
  // Without the cap, with a 64-bit count, 18446744073709551615 would become -1.
  const auto ttl = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<uint64_t>(*timeout, static_cast<uint64_t>(std::chrono::seconds::max().count()))));
  // The third setting is not a Python argument; it is read from the process at the moment of the
  // call.
  auto options = embed::CompatibilityOptions::make(ttl, *system_proxy, embed::ssh_insecure_host_keys_enabled());
  return start_service(inst, std::move(options));
}

// The two start methods end in start_service, so they share the rule that a service starts at most
// once.
PyMethodDef kServiceMethods[] = {
    {"from_toml", method<&service_from_toml>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_toml(toml_str)\n--\n\n"},
    {"from_file", method<&service_from_file>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"start", method<&service_start>(), METH_NOARGS, "start($self)\n--\n\n"},
    {"start_with_compatibility_options",
     method<&service_start_compat>(), METH_VARARGS | METH_KEYWORDS,
     "start_with_compatibility_options($self, auth_timeout_seconds, system_proxy)\n--\n\n"
     "Start with the compatibility-only runtime hooks parsed from vexo\n"
     "arguments. Native Oxbrow service startup never uses this path.\n"
     "\n"
     "Only `--auth` reuse and `--sys` reach the supervisor as typed hooks;\n"
     "`-d`/`-v` log policy is resolved by the caller via\n"
     "`default_log_level()`/`init_vexo_logging` before startup."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- PyOxbrowHandle ----

// Runs `query` on the live handle under shared access, without the interpreter lock.
template <class Query>
auto with_live_handle(PyObject* self, Query&& query) -> std::optional<decltype(query(std::declval<ServiceHandle&>()))> {
  // An empty return means that a Python error is already set, either for refused access or for a
  // consumed handle, so callers simply return nullptr.
  auto* inst = as_instance<ServiceHandle>(self);
  SharedAccess<ServiceHandle> access(inst);
  if (!access) return std::nullopt;
  if (!inst->value) {
    raise(ErrorClass::OxbrowError, "handle consumed");
    return std::nullopt;
  }
  // The reference stays valid during the query because shutdown needs exclusive access to take the
  // handle out. Queries return plain C++ values, from which the callers build Python objects once
  // the interpreter lock is back.
  ServiceHandle& handle = *inst->value;
  return without_gil([&] { return query(handle); });
}

// Builds a dict from listener name to address text, working on a snapshot taken from the handle
// beforehand.
PyObject* handle_bound_addresses(PyObject* self, PyObject*) {
  auto addrs = with_live_handle(self, [](ServiceHandle& h) { return h.bound_addresses(); });
  if (!addrs) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, ep] : addrs->listeners) {
    PyRef key = PyRef::steal(text_to_py(name));
    PyRef value = PyRef::steal(text_to_py(socket_text(ep)));
    // PyDict_SetItem adds its own references, so the key and value guards drop theirs after each
    // pass. Testing both guards in one place covers a failed conversion of either text.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  // The admin address is added last and only if there is one. The dict has a single namespace, so
  // a listener that was itself called `_admin` would be overwritten.
  if (addrs->admin && !set_item(dict.get(), "_admin", text_to_py(socket_text(*addrs->admin)))) return nullptr;
  return dict.release();
}

// Returns a new list in the order of the input; an empty vector gives an empty list and not None.
PyObject* protocols_list(const std::vector<std::string>& protocols) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(protocols.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    PyObject* s = text_to_py(protocols[i]);
    if (s == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `s` needs no guard. The slots start out null,
    // and a list dropped halfway through an error releases the filled ones correctly.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* handle_status(PyObject* self, PyObject*) {
  // One call fetches the whole status, so the numbers and the listener list below come from the
  // same snapshot and no engine call is made while the dict is built.
  auto status = with_live_handle(self, [](ServiceHandle& h) { return h.status(); });
  if (!status) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const auto u64 = [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  // The conditions stop at the first failure, with the Python error set by the step that failed.
  // The unfinished dict is then freed by its guard.
  if (!set_item(dict.get(), "generation", u64(status->generation)) ||
      !set_item(dict.get(), "readiness", PyBool_FromLong(status->readiness)) ||
      !set_item(dict.get(), "active_connections", u64(status->active_connections)) ||
      !set_item(dict.get(), "uptime_secs", u64(status->uptime_secs)) ||
      !set_item(dict.get(), "listener_count", u64(status->listener_count)) ||
      !set_item(dict.get(), "udp_associations_active", u64(status->udp_associations_active)) ||
      !set_item(dict.get(), "upstream_count", u64(status->upstream_count))) {
    return nullptr;
  }
  PyRef listeners = PyRef::steal(PyList_New(0));
  if (!listeners) return nullptr;
  // Each listener becomes a dict of its own. `bind` is the text carried by the status, while
  // `local_addr` is formatted from an endpoint by socket_text, so the two may differ in form.
  for (const auto& l : status->listeners) {
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry || !set_item(entry.get(), "name", text_to_py(l.name)) ||
        !set_item(entry.get(), "bind", text_to_py(l.bind)) ||
        !set_item(entry.get(), "local_addr", text_to_py(socket_text(l.local_addr))) ||
        !set_item(entry.get(), "protocols", protocols_list(l.protocols)) ||
        !set_item(entry.get(), "udp_enabled", PyBool_FromLong(l.udp_enabled)) ||
        PyList_Append(listeners.get(), entry.get()) < 0) {
      return nullptr;
    }
  }
  // Neither this call nor PyList_Append takes over a reference, which is why the list and its
  // entries stay in guards.
  if (PyDict_SetItemString(dict.get(), "listeners", listeners.get()) < 0) return nullptr;
  return dict.release();
}

// The text is produced without the interpreter lock and converted after it has been taken back.
PyObject* handle_metrics_text(PyObject* self, PyObject*) {
  auto text = with_live_handle(self, [](ServiceHandle& h) { return h.metrics_text(); });
  if (!text) return nullptr;
  return text_to_py(*text);
}

// Does the access and liveness steps itself instead of using with_live_handle, because the text is
// converted between them. A bad argument is therefore reported before "handle consumed".
PyObject* handle_reload_toml(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:reload_toml", "toml_str");
  if (obj == nullptr) return nullptr;
  auto* inst = as_instance<ServiceHandle>(self);
  // Shared access is enough, since a reload leaves the handle in place; status and metrics calls
  // use shared access as well.
  SharedAccess<ServiceHandle> access(inst);
  if (!access) return nullptr;
  auto text = to_text(obj, "toml_str");
  if (!text) return nullptr;
  if (!inst->value) return raise(ErrorClass::OxbrowError, "handle consumed");
  ServiceHandle& handle = *inst->value;
  auto summary = without_gil([&] { return handle.reload_toml(*text); });
  if (!summary) return raise_embed(summary.error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "generation", PyLong_FromUnsignedLongLong(summary->generation)) ||
      !set_item(dict.get(), "upstreams", PyLong_FromUnsignedLongLong(summary->upstreams))) {
    return nullptr;
  }
  return dict.release();
}

// Takes the service out of the object and stops it; nothing when already consumed.
std::optional<core::Result<void, EmbedError>> stop(HandleObject* inst) {
  // There are three outcomes: empty when there was nothing to stop, a success, or an error from
  // the shutdown. Callers must hold exclusive access.
  if (!inst->value) return std::nullopt;
  ServiceHandle handle = std::move(*inst->value);
  // Emptied before the shutdown begins, so the handle is consumed even if the shutdown fails, and
  // a later call does not try again.
  inst->value.reset();
  return without_gil([&] { return handle.shutdown(); });
}

PyObject* handle_shutdown(PyObject* self, PyObject*) {
  auto* inst = as_instance<ServiceHandle>(self);
  ExclusiveAccess<ServiceHandle> access(inst);
  if (!access) return nullptr;
  auto outcome = stop(inst);
  // The first test keeps a repeated shutdown() quiet: an already consumed handle gives an empty
  // outcome and the method returns None.
  if (outcome && !*outcome) return raise_embed(outcome->error());
  Py_RETURN_NONE;
}

PyObject* handle_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Stops the service like shutdown() but writes a failure to Python's stderr instead of raising it,
// so an exception leaving the with block is not replaced. False lets that exception carry on.
PyObject* handle_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("_exc_type"), const_cast<char*>("_exc_value"), const_cast<char*>("_traceback"),
                    nullptr};
  PyObject *a = nullptr, *b = nullptr, *c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", kwlist, &a, &b, &c)) return nullptr;
  auto* inst = as_instance<ServiceHandle>(self);
  ExclusiveAccess<ServiceHandle> access(inst);
  if (!access) return nullptr;
  auto outcome = stop(inst);
  if (outcome && !*outcome) {
    const std::string line = "shutdown error in __exit__: " + outcome->error().to_string() + "\n";
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    // PySys_WriteStderr cuts its output after 1000 bytes.
    PySys_WriteStderr("%s", line.c_str());
  }
  Py_RETURN_FALSE;
}

// A live handle stops its service when released; the wait runs without the interpreter lock.
void handle_dealloc(PyObject* self) {
  // No access guard is taken, since the object is being deallocated and no other reference to it
  // remains.
  auto* inst = as_instance<ServiceHandle>(self);
  if (inst->value) {
    ServiceHandle handle = std::move(*inst->value);
    inst->value.reset();
    // Declared after `handle`, so it is destroyed first: the interpreter lock is back before the
    // handle's destructor and before dealloc_instance, which needs it. The shutdown result is
    // dropped because deallocation cannot raise.
    ReleaseGil released;
    (void)handle.shutdown();
  }
  dealloc_instance<ServiceHandle>(self);
}

// After shutdown or `__exit__`, the query and reload methods raise "handle consumed", while a
// further shutdown does nothing.
PyMethodDef kHandleMethods[] = {
    {"bound_addresses", method<&handle_bound_addresses>(), METH_NOARGS, "bound_addresses($self)\n--\n\n"},
    {"status", method<&handle_status>(), METH_NOARGS, "status($self)\n--\n\n"},
    {"metrics_text", method<&handle_metrics_text>(), METH_NOARGS, "metrics_text($self)\n--\n\n"},
    {"reload_toml", method<&handle_reload_toml>(),
     METH_VARARGS | METH_KEYWORDS, "reload_toml($self, toml_str)\n--\n\n"},
    {"shutdown", method<&handle_shutdown>(), METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"__enter__", method<&handle_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", method<&handle_exit>(),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Filled by make_class on first use; the functions at the end of the file hand out these same
// class objects.
PyTypeObject* g_config = nullptr;
PyTypeObject* g_service = nullptr;
PyTypeObject* g_handle = nullptr;

}  // namespace

// An IPv6 address contains colons itself, so it is put in square brackets to set the port apart.
// An IPv4 address is joined to its port with a plain colon.
std::string socket_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto host = core::format_ip(ep.address());
  return ep.address().is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
}

// Lets C++ callers build a configuration object from text. The class is obtained first, while the
// interpreter lock is held, so a failure there skips the parsing.
PyObject* config_from_text(const std::string& toml) {
  PyTypeObject* cls = config_class();
  if (cls == nullptr) return nullptr;
  return load_into(cls, [&] { return ServiceConfig::from_toml(toml); });
}

// Neither a constructor nor a documentation string is passed here; the static loaders and
// config_from_text create the instances.
PyTypeObject* config_class() {
  return make_class(g_config, {"_oxbrow.PyOxbrowConfig", sizeof(ConfigObject), kConfigMethods,
                               &dealloc_instance<ServiceConfig>});
}

// Of the three classes here, this one alone passes a constructor, service_new, so Python code can
// build a service from a configuration object.
PyTypeObject* service_class() {
  return make_class(g_service, {"_oxbrow.PyOxbrowService", sizeof(ServiceObject), kServiceMethods,
                                &dealloc_instance<ServiceConfig>, entry<&service_new>,
                                "PyOxbrowService(config)\n--\n\n"});
}

// Uses its own deallocator in place of dealloc_instance, because dropping the last reference to a
// live handle has to stop the service first. Instances are created by start_service.
PyTypeObject* handle_class() {
  return make_class(g_handle, {"_oxbrow.PyOxbrowHandle", sizeof(HandleObject), kHandleMethods, entry<&handle_dealloc>,
                               nullptr, ""});
}

}  // namespace oxbrow::python
