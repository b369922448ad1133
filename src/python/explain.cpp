/*
 * Answers questions about a configuration without starting it: which route a target would take,
 * and what a TOML document, an argument list or a URI amounts to. Each entry point matches its
 * arguments, copies them into C++ values, calls the engine or the translator, and builds a plain
 * Python dict from the result. Arguments and URIs are first translated to TOML and then go through
 * the same summary as a document given directly. On failure a function returns nullptr with a
 * Python error set, and the helpers pass that nullptr up unchanged.
 */
#include "python/explain.hpp"

#include <optional>
#include <string>

#include "core/target_addr.hpp"
#include "embed/explain.hpp"
#include "python/error.hpp"
#include "python/frame.hpp"
#include "python/vexo_translation.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::python {
namespace {

// An absent value becomes None, while a present but empty string stays an empty str, so Python can
// tell the two apart.
PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(*text);
}

PyObject* text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    PyRef text = PyRef::steal(text_to_py(item));
    // PyList_Append takes its own reference, so the PyRef still has to drop the one it holds;
    // set_item, by contrast, consumes the reference it is given.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* explanation_dict(const routing::RouteExplanation& e) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first value that cannot be made or stored, so no further Python call
  // runs with an error already set. The partly filled dict is then freed by its PyRef. A route
  // that matched no rule reports "default" as matched_rule, whereas the other optional fields
  // report None.
  if (!set_item(d, "target", text_to_py(e.target)) || !set_item(d, "listener", text_to_py(e.listener)) ||
      !set_item(d, "protocol", text_to_py(e.protocol)) || !set_item(d, "transport", text_to_py(e.transport)) ||
      !set_item(d, "matched_rule", text_to_py(e.matched_rule.value_or("default"))) ||
      !set_item(d, "action", text_to_py(e.action)) || !set_item(d, "upstream_group", optional_text(e.upstream_group)) ||
      !set_item(d, "scheduler", optional_text(e.scheduler)) || !set_item(d, "eligible_upstreams", PyList_New(0)) ||
      !set_item(d, "selected_upstream", optional_text(e.selected_upstream)) ||
      !set_item(d, "chain", optional_text(e.chain)) ||
      !set_item(d, "generation", PyLong_FromUnsignedLongLong(e.generation))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* route_explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments("route_explain", args, nargs, kwnames, {"toml_str", "target"}, 2, arg)) return nullptr;
  // The text is copied out of the Python object, so the engine call below reads only C++ data and
  // touches no Python object.
  const auto toml = to_text(arg[0], "toml_str");
  if (!toml) return nullptr;
  const auto target_text = to_text(arg[1], "target");
  if (!target_text) return nullptr;
  const auto target = core::TargetAddr::parse(*target_text);
  // A malformed target is a ValueError, raised before the document is looked at; a problem the
  // engine reports is a ConfigError.
  if (!target) {
    return raise_value_error("invalid target: " + target.error());
  }
  const auto explained = without_gil([&] { return embed::explain_route(*toml, *target); });
  if (!explained) return raise(ErrorClass::ConfigError, explained.error().text);
  return explanation_dict(*explained);
}

// Turns one record into a dict whose value types follow the field kind: a text field gives a str,
// a list field a list of str, and any other kind the value True. A List field "k" holding "a" and
// "b" becomes {"k": ["a", "b"]}. If a key occurs twice in a record, the later field replaces the
// earlier one.
PyObject* record_dict(const embed::ConfigSummary::Record& record) {
  using Kind = embed::ConfigSummary::Field::Kind;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& field : record) {
    // Each branch must yield a new reference, because set_item consumes it; this is why True goes
    // through Py_NewRef.
    PyObject* value = field.kind == Kind::Text ? text_to_py(field.text)
                      : field.kind == Kind::List ? text_list(field.list)
                                                 : Py_NewRef(Py_True);
    if (!set_item(dict.get(), field.key.c_str(), value)) return nullptr;
  }
  return dict.release();
}

// Keeps the order of the records; an empty vector gives an empty list, not None.
PyObject* record_list(const std::vector<embed::ConfigSummary::Record>& records) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& record : records) {
    PyRef dict = PyRef::steal(record_dict(record));
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

// The configuration summary of a document; nullptr with ConfigError raised when it is not TOML.
PyObject* summary_dict(std::string_view toml) {
  // The lambda reads toml through a view, so the caller's string must stay alive until this call
  // returns. Both callers keep it in a local or in the translation result.
  const auto summary = without_gil([&] { return embed::summarize_config_document(toml); });
  if (!summary) return raise(ErrorClass::ConfigError, summary.error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The seven sections are present even when they are empty, so Python code can index them without
  // checking for the key.
  if (!set_item(d, "listeners", record_list(summary->listeners)) ||
      !set_item(d, "upstreams", record_list(summary->upstreams)) ||
      !set_item(d, "upstream_groups", record_list(summary->upstream_groups)) ||
      !set_item(d, "rules", record_list(summary->rules)) ||
      !set_item(d, "reverse_servers", record_list(summary->reverse_servers)) ||
      !set_item(d, "reverse_clients", record_list(summary->reverse_clients)) ||
      !set_item(d, "security_notes", text_list(summary->security_notes))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* explain_config_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("explain_config_toml", args, nargs, kwnames, {"toml_str"}, 1, arg)) return nullptr;
  const auto toml = to_text(arg[0], "toml_str");
  if (!toml) return nullptr;
  return summary_dict(*toml);
}

// {first: a, second: b} for each item.
template <class T, class Pair>
PyObject* pair_list(const std::vector<T>& items, const char* first, const char* second, Pair&& pair) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    // The views returned by pair may point into the item; they are used only within this
    // iteration, and text_to_py copies them into Python strings.
    const auto [a, b] = pair(item);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), first, text_to_py(a)) || !set_item(dict.get(), second, text_to_py(b)) ||
        PyList_Append(list.get(), dict.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

// The summary of the translated document, then what the translation itself reported.
PyObject* translation_explanation(const vexo::TranslationResult& result) {
  // The summary comes first and provides the dict that the translation keys are added to. If the
  // translated text is not valid TOML, the ConfigError ends the call here and no warnings are
  // returned.
  PyRef dict = PyRef::steal(summary_dict(result.toml));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // A warning with an empty category and the message "m" is listed as {"category": "general",
  // "message": "m"}.
  auto warning = [](const vexo::TranslationWarning& w) {
    // Both arms of the conditional are made views explicitly. Mixing a literal with a std::string
    // would create a temporary string, and the returned view would outlive it.
    return std::pair<std::string_view, std::string_view>(
        w.category.empty() ? std::string_view("general") : std::string_view(w.category), w.message);
  };
  auto unsupported = [](const vexo::UnsupportedFeature& f) {
    return std::pair<std::string_view, std::string_view>(
        f.feature.empty() ? std::string_view("unknown") : std::string_view(f.feature), f.message);
  };
  // A translation that is not ok still reaches this point and returns its dict; the caller reads
  // "ok" and "unsupported" instead of catching an exception.
  if (!set_item(d, "warnings", pair_list(result.warnings(), "category", "message", warning)) ||
      !set_item(d, "unsupported", pair_list(result.unsupported_features(), "feature", "detail", unsupported)) ||
      !set_item(d, "toml", text_to_py(result.toml)) || !set_item(d, "ok", PyBool_FromLong(result.ok()))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* explain_vexo_args(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("explain_vexo_args", args, nargs, kwnames, {"args"}, 1, arg)) return nullptr;
  const auto list = to_arg_list(arg[0], "args");
  if (!list) return nullptr;
  const auto result = translate_vexo_arg_list(*list);
  // An empty result is passed on as nullptr, which relies on the translation call having set the
  // Python error.
  return result ? translation_explanation(*result) : nullptr;
}

PyObject* explain_vexo_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments("explain_vexo_uri", args, nargs, kwnames, {"uri"}, 1, arg)) return nullptr;
  const auto text = to_text(arg[0], "uri");
  if (!text) return nullptr;
  auto local = vexo::parse_vexo_uri(*text);
  // A URI that cannot be parsed raises UnsupportedFeatureError rather than ValueError, with the
  // parser's own text after the prefix.
  if (!local) return raise(ErrorClass::UnsupportedFeatureError, "invalid vexo URI: " + local.error().to_string());
  const auto result = translate_local_uri(std::move(*local), {});
  return result ? translation_explanation(*result) : nullptr;
}

// The function object keeps a pointer to this definition, so it must have static storage. The
// flags must fit the four-parameter signature, because method() casts the real type away and the
// compiler cannot check it. The interpreter reads the part of the doc string before "--" as the
// text signature.
PyMethodDef kRouteExplain = {"route_explain", method<&route_explain>(), METH_FASTCALL | METH_KEYWORDS,
                             "route_explain(toml_str, target)\n--\n\n"};
PyMethodDef kExplainConfig = {"explain_config_toml", method<&explain_config_toml>(), METH_FASTCALL | METH_KEYWORDS,
                              "explain_config_toml(toml_str)\n--\n\n"};
PyMethodDef kExplainVexoArgs = {"explain_vexo_args", method<&explain_vexo_args>(), METH_FASTCALL | METH_KEYWORDS,
                                "explain_vexo_args(args)\n--\n\n"};
PyMethodDef kExplainVexoUri = {"explain_vexo_uri", method<&explain_vexo_uri>(), METH_FASTCALL | METH_KEYWORDS,
                               "explain_vexo_uri(uri)\n--\n\n"};

}  // namespace

PyMethodDef* route_explain_function() { return &kRouteExplain; }
PyMethodDef* explain_config_toml_function() { return &kExplainConfig; }
PyMethodDef* explain_vexo_args_function() { return &kExplainVexoArgs; }
PyMethodDef* explain_vexo_uri_function() { return &kExplainVexoUri; }

}  // namespace oxbrow::python
