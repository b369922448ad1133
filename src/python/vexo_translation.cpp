/*
 * Turns vexo command lines and URIs into native TOML for Python, and also validates command lines,
 * reports their runtime options and runs an upstream test from them. The translate functions parse
 * under the interpreter lock, translate with it released, and wrap the outcome in a result object
 * whose lists and tier are built when read. Parsing has two levels: a lenient one for translation
 * and runtime options, and parse_strict for validation and the test. A failing step leaves a
 * Python error set and returns null or nullopt, which its callers pass on.
 */
#include "python/vexo_translation.hpp"

#include <string_view>
#include <utility>

#include "cli/upstream_check.hpp"
#include "config/pipeline/load.hpp"
#include "python/error.hpp"
#include "python/frame.hpp"
#include "python/service_classes.hpp"
#include "vexo/args.hpp"
#include "vexo/chain.hpp"
#include "vexo/diagnostics.hpp"
#include "vexo/gate.hpp"
#include "vexo/redact.hpp"
#include "vexo/tier.hpp"
#include "vexo/translate/entry.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::python {
namespace {

using vexo::CompatError;
using vexo::TranslationResult;
using vexo::TranslationWarning;
using vexo::UnsupportedFeature;
using vexo::VexoArgs;

// The authentication period reported when the arguments give none: 2,592,000 seconds.
constexpr auto kThirtyDays = std::chrono::seconds(30 * 24 * 3600);

// Used on the translation paths, where the prefix tells which stage failed.
PyObject* raise_unsupported(std::string_view prefix, const CompatError& e) {
  return raise(ErrorClass::UnsupportedFeatureError, std::string(prefix) + e.to_string());
}

// Used where a command line is checked or read for options, so the same parse failure is a
// ValueError there and an UnsupportedFeatureError in the translate functions.
PyObject* raise_argument_error(const CompatError& e) { return raise_value_error("vexo argument error: " + e.to_string()); }

// Tests against the abstract class, so a list or a tuple passes and a generator does not.
// PyObject_IsInstance has three outcomes: 1 passes, 0 gets a type error set here, and -1 already
// has its own error, which must not be replaced. A false result therefore always comes with an
// error set.
bool is_sequence(PyObject* obj) {
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  PyRef sequence = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : PyRef();
  if (!sequence) return false;
  const int is = PyObject_IsInstance(obj, sequence.get());
  if (is == 0) type_mismatch(obj, "Sequence");
  return is == 1;
}

// One item of an argument list: a str, reported without a parameter note.
std::optional<std::string> item_text(PyObject* item) {
  if (!PyUnicode_Check(item)) {
    type_mismatch(item, "str");
    return std::nullopt;
  }
  // The UTF-8 buffer belongs to the str, so it is copied before the caller drops the item. Passing
  // the size keeps embedded null characters. The call fails, with its error set, on text that has
  // no UTF-8 form, such as a lone surrogate.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The items of a value already known to be a sequence.
std::optional<std::vector<std::string>> sequence_items(PyObject* obj) {
  // The length is read once. Should the sequence shrink during the loop, PySequence_GetItem raises
  // and the whole conversion fails, so a partial list is never returned.
  const Py_ssize_t length = PySequence_Size(obj);
  if (length < 0) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    // A new reference, which PyRef drops at the end of each round.
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    auto text = item_text(item.get());
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// An empty list stands for the default command line, which is not parsed.
core::Result<VexoArgs, CompatError> parse_or_default(const std::vector<std::string>& args) {
  if (args.empty()) return VexoArgs::default_args();
  return vexo::parse_vexo_args(args);
}

// The lenient parse, the unconsumed arguments and the strict contract, every failure a
// ValueError; nullopt with the error raised.
std::optional<VexoArgs> parse_strict(const std::vector<std::string>& list) {
  auto args = parse_or_default(list);
  // The comma operator sets the Python error first and then yields the nullopt that is returned;
  // the later failures here do the same.
  if (!args) return raise_argument_error(args.error()), std::nullopt;
  // Checked before the contract, so a command line that breaks both rules reports the leftover.
  // With several leftovers the first is named, after going through redact_vexo_text because the
  // message repeats what the user typed.
  const auto leftover = args->leftover_arguments();
  if (!leftover.empty()) {
    return raise_value_error("vexo: unknown option or positional argument '" + vexo::redact_vexo_text(leftover.front()) +
                             "'"),
           std::nullopt;
  }
  if (auto valid = args->validate_contract(); !valid) return raise_argument_error(valid.error()), std::nullopt;
  return std::move(*args);
}

// The format carries the Python function's name after the colon, for use in argument errors.
std::optional<std::vector<std::string>> arg_list_argument(PyObject* args, PyObject* kwargs, const char* format) {
  PyObject* obj = one_argument(args, kwargs, format, "args");
  if (obj == nullptr) return std::nullopt;
  return to_arg_list(obj, "args");
}

// ---- PyTranslationWarning / PyUnsupportedFeature ----

template <class T>
PyObject* copy_out(PyTypeObject* (*cls)(), T value) {
  // Takes the function that makes the class rather than the class itself, so the class is created
  // on first need and a creation failure is passed on as null.
  PyTypeObject* type = cls();
  return type != nullptr ? new_instance(type, std::move(value)) : nullptr;
}

// T must be the type the object was created with, and its value must be set, since neither is
// checked here. Python checks the class of self before a getter runs. The reference lives as long
// as self.
template <class T>
const T& value_of(PyObject* self) {
  return *as_instance<T>(self)->value;
}

PyObject* warning_category(PyObject* self, void*) { return text_to_py(value_of<TranslationWarning>(self).category); }
PyObject* warning_message(PyObject* self, void*) { return text_to_py(value_of<TranslationWarning>(self).message); }
// The tier is not stored in the warning; it is derived from the category on each read.
PyObject* warning_tier(PyObject* self, void*) {
  return text_to_py(vexo::tier_name(vexo::note_tier(value_of<TranslationWarning>(self).category)));
}
PyObject* warning_repr(PyObject* self) {
  const auto& w = value_of<TranslationWarning>(self);
  return text_to_py("[" + w.category + "] " + w.message);
}

PyObject* feature_feature(PyObject* self, void*) { return text_to_py(value_of<UnsupportedFeature>(self).feature); }
PyObject* feature_message(PyObject* self, void*) { return text_to_py(value_of<UnsupportedFeature>(self).message); }
// Looked up in the feature catalogue by feature name on each read, not taken from the stored
// value.
PyObject* feature_tier(PyObject* self, void*) {
  return text_to_py(vexo::feature_catalogue_entry(value_of<UnsupportedFeature>(self).feature).tier);
}
PyObject* feature_repr(PyObject* self) { return text_to_py(value_of<UnsupportedFeature>(self).to_string()); }

// ---- PyTranslationResult ----

template <class T>
PyObject* list_of(const std::vector<T>& items, PyTypeObject* (*cls)()) {
  // Each item is copied into its own object, so the list and its elements stay usable after the
  // result they came from is gone. Each read of the attribute builds a new list, and changing that
  // list leaves the result as it was.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    PyRef obj = PyRef::steal(copy_out(cls, item));
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* result_toml(PyObject* self, void*) { return text_to_py(value_of<TranslationResult>(self).toml); }
PyObject* result_warnings(PyObject* self, void*) {
  return list_of(value_of<TranslationResult>(self).warnings(), &translation_warning_class);
}
PyObject* result_unsupported(PyObject* self, void*) {
  return list_of(value_of<TranslationResult>(self).unsupported_features(), &unsupported_feature_class);
}
PyObject* result_ok(PyObject* self, void*) { return PyBool_FromLong(value_of<TranslationResult>(self).ok()); }
// One tier for the whole translation, computed from both the warnings and the unsupported
// features.
PyObject* result_tier(PyObject* self, void*) {
  const auto& r = value_of<TranslationResult>(self);
  return text_to_py(vexo::tier_name(vexo::aggregate_tier(r.warnings(), r.unsupported_features())));
}
// Shows counts only, for example TranslationResult(warnings=2, unsupported=1).
PyObject* result_repr(PyObject* self) {
  const auto& r = value_of<TranslationResult>(self);
  return text_to_py("TranslationResult(warnings=" + std::to_string(r.warnings().size()) +
                    ", unsupported=" + std::to_string(r.unsupported_features().size()) + ")");
}
// Loads the TOML anew on each call, so two calls give two separate configuration objects, and text
// that does not load raises here and not during translation.
PyObject* result_config(PyObject* self, PyObject*) { return config_from_text(value_of<TranslationResult>(self).toml); }

PyObject* new_result(TranslationResult result) { return copy_out(&translation_result_class, std::move(result)); }

// ---- functions ----

PyObject* translate_arg_list(const std::vector<std::string>& list) {
  // An empty list goes to the parser as it is; the default command line of parse_or_default is not
  // put in its place on this path.
  auto result = translate_vexo_arg_list(list);
  return result ? new_result(std::move(*result)) : nullptr;
}

PyObject* translate_vexo_args(PyObject*, PyObject* args, PyObject* kwargs) {
  auto list = arg_list_argument(args, kwargs, "O:translate_vexo_args");
  return list ? translate_arg_list(*list) : nullptr;
}

// Does the same work as translate_vexo_args and returns the same kind of result. The caller judges
// compatibility from its attributes, as unsupported features in a completed translation do not
// raise.
PyObject* check_vexo_args(PyObject*, PyObject* args, PyObject* kwargs) {
  auto list = arg_list_argument(args, kwargs, "O:check_vexo_args");
  return list ? translate_arg_list(*list) : nullptr;
}

PyObject* translate_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("local"), const_cast<char*>("remotes"), nullptr};
  PyObject* local_obj = nullptr;
  PyObject* remotes_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:translate_vexo_uri", kwlist, &local_obj, &remotes_obj)) {
    return nullptr;
  }
  const auto local_text = to_text(local_obj, "local");
  if (!local_text) return nullptr;
  // None means no remotes and gives an empty chain list, the same as an empty sequence.
  const bool has_remotes = remotes_obj != Py_None;
  // The container is checked before the local URI is parsed, its items after. With a bad local
  // URI, remotes=5 raises the type error, while remotes=[5] raises the local URI error.
  if (has_remotes && !is_sequence(remotes_obj)) return note_argument("remotes"), nullptr;
  auto local = vexo::parse_vexo_uri(*local_text);
  if (!local) return raise_unsupported("invalid local URI: ", local.error());
  std::vector<vexo::VexoChain> chains;
  if (has_remotes) {
    const Py_ssize_t length = PySequence_Size(remotes_obj);
    if (length < 0) return nullptr;
    // Each item is converted and parsed before the next is fetched, so the first bad one decides
    // the error. Chains keep the order of the sequence.
    for (Py_ssize_t i = 0; i < length; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(remotes_obj, i));
      if (!item) return nullptr;
      const auto text = item_text(item.get());
      if (!text) return nullptr;
      auto chain = vexo::parse_vexo_chain(*text);
      if (!chain) return raise_unsupported("invalid remote URI: ", chain.error());
      chains.push_back(std::move(*chain));
    }
  }
  // local is moved into the call and must not be used after it.
  auto result = translate_local_uri(std::move(*local), chains);
  return result ? new_result(std::move(*result)) : nullptr;
}

PyObject* validate_vexo_args(PyObject*, PyObject* args, PyObject* kwargs) {
  auto list = arg_list_argument(args, kwargs, "O:validate_vexo_args");
  // The parsed arguments are dropped, as success is the whole answer; any failure has already set
  // its error in parse_strict.
  if (!list || !parse_strict(*list)) return nullptr;
  Py_RETURN_NONE;
}

// The highest level is tested first. A count of 3 or more gives trace even with debug set, 1 or 2
// gives debug, and 0 gives debug with the debug flag and info without it.
std::string_view default_log_level(const VexoArgs& args) {
  if (args.verbose_count >= 3) return "trace";
  if (args.verbose_count >= 1 || args.debug) return "debug";
  return "info";
}

PyObject* vexo_runtime_options(PyObject*, PyObject* args, PyObject* kwargs) {
  auto list = arg_list_argument(args, kwargs, "O:vexo_runtime_options");
  if (!list) return nullptr;
  // Unconsumed arguments and the strict contract are the executable's business, not this one's.
  auto parsed = parse_or_default(*list);
  if (!parsed) return raise_argument_error(parsed.error());
  const auto auth = parsed->auth.value_or(kThirtyDays);
  // The chain stops at the first entry that fails, and the partly filled dict is released on
  // return.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "auth_timeout_seconds", PyLong_FromLongLong(auth.count())) ||
      !set_item(dict.get(), "system_proxy", PyBool_FromLong(parsed->sys)) ||
      !set_item(dict.get(), "debug", PyBool_FromLong(parsed->debug)) ||
      !set_item(dict.get(), "verbose_level", PyLong_FromLong(parsed->verbose_count)) ||
      !set_item(dict.get(), "default_log_level", text_to_py(default_log_level(*parsed)))) {
    return nullptr;
  }
  return dict.release();
}

// Each upstream's attempt of the test gets this long.
constexpr auto kVexoTestTimeout = std::chrono::seconds(10);

PyObject* run_vexo_test(PyObject*, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("args"), const_cast<char*>("target"), nullptr};
  PyObject* args_obj = nullptr;
  PyObject* target_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:run_vexo_test", kwlist, &args_obj, &target_obj)) return nullptr;
  const auto list = to_arg_list(args_obj, "args");
  if (!list) return nullptr;
  const auto target_text = to_text(target_obj, "target");
  if (!target_text) return nullptr;
  // The checks run from the arguments outwards: strict parse, translation, gate, configuration,
  // target. An earlier failure hides later ones, and no connection is tried before all have
  // passed.
  const auto parsed = parse_strict(*list);
  if (!parsed) return nullptr;
  auto translation = vexo::translate_args_to_native(*parsed);
  if (!translation) return raise_value_error("vexo translation error: " + translation.error().to_string());
  const auto gate = vexo::evaluate_test_gate(*parsed, *translation);
  // The gate looks at both the arguments and their translation. Blocking entries stop the test
  // before the translated TOML is loaded.
  if (!gate.blocking.empty()) return raise(ErrorClass::UnsupportedFeatureError, vexo::format_gate_report(gate));
  const auto loaded = config::load_config_with_warnings(translation->toml);
  if (!loaded) return raise(ErrorClass::ConfigError, "vexo config error: " + loaded.error().to_string());
  // Parsed before the check for upstreams, so a bad target raises even when there is nothing to
  // test.
  const auto target = cli::parse_test_url(*target_text);
  if (!target) return raise_value_error(target.error());
  // Refers into loaded, which must stay in scope until the test has finished.
  const config::CompiledConfig& compiled = loaded->first;
  // With no upstreams the answer is 0 and the test runner is not called.
  if (compiled.upstreams.empty()) return PyLong_FromLong(0);
  const std::string target_addr = target->to_string();
  // Runs without the interpreter lock so that other Python threads go on during the network waits.
  // All it uses is already C++ data, as Python objects are off limits here.
  const auto code = without_gil([&] {
    return cli::run_upstream_test(compiled, target_addr, "proxy", kVexoTestTimeout, false);
  });
  return PyLong_FromLong(code);
}

// Function objects made from these definitions keep pointers to them, so they must be static and
// not temporaries.
PyMethodDef kTranslateVexoArgs = {"translate_vexo_args", method<&translate_vexo_args>(),
                                  METH_VARARGS | METH_KEYWORDS, "translate_vexo_args(args)\n--\n\n"};
PyMethodDef kTranslateVexoUri = {"translate_vexo_uri", method<&translate_vexo_uri>(),
                                 METH_VARARGS | METH_KEYWORDS, "translate_vexo_uri(local, remotes)\n--\n\n"};
PyMethodDef kCheckVexoArgs = {"check_vexo_args", method<&check_vexo_args>(), METH_VARARGS | METH_KEYWORDS,
                              "check_vexo_args(args)\n--\n\n"};
PyMethodDef kValidateVexoArgs = {
    "validate_vexo_args", method<&validate_vexo_args>(), METH_VARARGS | METH_KEYWORDS,
    "validate_vexo_args(args)\n--\n\n"
    "Validate the frozen executable parser contract without starting a service.\n"
    "Migration helpers intentionally retain their broader translation-only\n"
    "extension surface."};
PyMethodDef kVexoRuntimeOptions = {
    "vexo_runtime_options", method<&vexo_runtime_options>(), METH_VARARGS | METH_KEYWORDS,
    "vexo_runtime_options(args)\n--\n\n"
    "Return the compatibility runtime options using the canonical native parser.\n"
    "Migration callers may still use the broader translation surface; strict\n"
    "executable entry points perform their separate parser-gate validation."};

PyMethodDef kRunVexoTest = {"run_vexo_test", method<&run_vexo_test>(), METH_VARARGS | METH_KEYWORDS,
                             "run_vexo_test(args, target)\n--\n\n"
                             "Run the native compatibility upstream test without starting listeners."};

// The null setters make the attributes read-only. This table and the ones below must outlive the
// classes that point to them, and each ends with a null row.
PyGetSetDef kWarningGetters[] = {
    {"category", entry<&warning_category>, nullptr, nullptr, nullptr},
    {"message", entry<&warning_message>, nullptr, nullptr, nullptr},
    {"tier", entry<&warning_tier>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kFeatureGetters[] = {
    {"feature", entry<&feature_feature>, nullptr, nullptr, nullptr},
    {"message", entry<&feature_message>, nullptr, nullptr, nullptr},
    {"tier", entry<&feature_tier>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kResultGetters[] = {
    {"toml", entry<&result_toml>, nullptr, nullptr, nullptr},
    {"warnings", entry<&result_warnings>, nullptr, nullptr, nullptr},
    {"unsupported", entry<&result_unsupported>, nullptr, nullptr, nullptr},
    {"ok", entry<&result_ok>, nullptr, nullptr, nullptr},
    {"tier", entry<&result_tier>, nullptr,
     const_cast<char*>("Manifest-aligned aggregate compatibility tier.\n\n"
                       "This is the single source of truth for the five-tier compatibility\n"
                       "classification; Python and the canonical manifest must agree with\n"
                       "this value. The same value is reused by the CLI `vexo check`\n"
                       "reporter."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef kResultMethods[] = {
    {"config", method<&result_config>(), METH_NOARGS, "config($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A read-only class holding one T: no constructor, no subclasses, no attributes of its own.
template <class T>
PyTypeObject* make_class(const char* name, PyGetSetDef* getters, reprfunc repr, PyMethodDef* methods) {
  // The array can be local because its entries are read while the class is made, but the getter
  // and method tables it points to are kept by reference. The part of the name before the last dot
  // becomes the module: _oxbrow.PyTranslationWarning is class PyTranslationWarning in module
  // _oxbrow.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>)},
      {Py_tp_getset, getters},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_methods, methods},
      {Py_tp_new, reinterpret_cast<void*>(entry<&no_constructor>)},
      {Py_tp_doc, const_cast<char*>("")},
      {0, nullptr},
  };
  PyType_Spec spec = {name, static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Lets the classes without methods fill the methods slot with a valid, empty table.
PyMethodDef kNoMethods[] = {{nullptr, nullptr, 0, nullptr}};

// Class caches, null until first use. A failed creation leaves its cache null, so a later call
// tries again.
PyTypeObject* g_warning = nullptr;
PyTypeObject* g_feature = nullptr;
PyTypeObject* g_result = nullptr;

}  // namespace

// Parsing is done under the lock and the translation without it. The lock is held again before an
// error is raised, since setting a Python error requires it.
std::optional<TranslationResult> translate_vexo_arg_list(const std::vector<std::string>& list) {
  auto args = vexo::parse_vexo_args(list);
  if (!args) return raise_unsupported("failed to parse vexo args: ", args.error()), std::nullopt;
  auto result = without_gil([&] { return vexo::translate_args_to_native(*args); });
  if (!result) return raise_unsupported("translation failed: ", result.error()), std::nullopt;
  return std::move(*result);
}

// Default arguments stand in for the command line that a bare URI lacks. remotes is passed by
// reference and read while the lock is released, so the caller must keep it unchanged until this
// returns.
std::optional<TranslationResult> translate_local_uri(vexo::VexoUri local, const std::vector<vexo::VexoChain>& remotes) {
  auto result = without_gil(
      [&] { return vexo::finish_translation(VexoArgs::default_args(), {std::move(local)}, remotes); });
  if (!result) return raise_unsupported("translation failed: ", result.error()), std::nullopt;
  return std::move(*result);
}

// The parameter name is noted only when the value as a whole is not a sequence; a bad item inside
// it is reported by sequence_items without that note.
std::optional<std::vector<std::string>> to_arg_list(PyObject* obj, const char* name) {
  if (!is_sequence(obj)) {
    note_argument(name);
    return std::nullopt;
  }
  return sequence_items(obj);
}

PyTypeObject* translation_warning_class() {
  if (g_warning == nullptr) {
    g_warning = make_class<TranslationWarning>("_oxbrow.PyTranslationWarning", kWarningGetters, entry<&warning_repr>,
                                               kNoMethods);
  }
  return g_warning;
}

PyTypeObject* unsupported_feature_class() {
  if (g_feature == nullptr) {
    g_feature = make_class<UnsupportedFeature>("_oxbrow.PyUnsupportedFeature", kFeatureGetters, entry<&feature_repr>,
                                               kNoMethods);
  }
  return g_feature;
}

// Must be called with the interpreter lock held, like the two above, because it may create the
// class and touches the shared cache.
PyTypeObject* translation_result_class() {
  if (g_result == nullptr) {
    g_result = make_class<TranslationResult>("_oxbrow.PyTranslationResult", kResultGetters, entry<&result_repr>,
                                             kResultMethods);
  }
  return g_result;
}

// These hand out pointers to the static definitions above, which stay valid for the life of the
// process and are not the caller's to free.
PyMethodDef* translate_vexo_args_function() { return &kTranslateVexoArgs; }
PyMethodDef* translate_vexo_uri_function() { return &kTranslateVexoUri; }
PyMethodDef* check_vexo_args_function() { return &kCheckVexoArgs; }
PyMethodDef* validate_vexo_args_function() { return &kValidateVexoArgs; }
PyMethodDef* vexo_runtime_options_function() { return &kVexoRuntimeOptions; }
PyMethodDef* run_vexo_test_function() { return &kRunVexoTest; }

}  // namespace oxbrow::python
