#pragma once
// The vexo translation functions, their result classes, the runtime options of a vexo command
// line and its upstream test.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "vexo/chain.hpp"
#include "vexo/uri.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::python {

// Each creates its class object on first use; nullptr with a Python error on failure.
PyTypeObject* translation_warning_class();
PyTypeObject* unsupported_feature_class();
PyTypeObject* translation_result_class();

// A sequence of str (a list, a tuple or any collections.abc.Sequence) as texts, in order.
std::optional<std::vector<std::string>> to_arg_list(PyObject* obj, const char* name);

// The translation steps of translate_vexo_args and translate_vexo_uri (the default command line
// with `local` as its only listener); nullopt with UnsupportedFeatureError raised.
std::optional<vexo::TranslationResult> translate_vexo_arg_list(const std::vector<std::string>& args);
std::optional<vexo::TranslationResult> translate_local_uri(vexo::VexoUri local,
                                                           const std::vector<vexo::VexoChain>& remotes);

PyMethodDef* translate_vexo_args_function();
PyMethodDef* translate_vexo_uri_function();
PyMethodDef* check_vexo_args_function();
PyMethodDef* validate_vexo_args_function();
PyMethodDef* vexo_runtime_options_function();
PyMethodDef* run_vexo_test_function();

}  // namespace oxbrow::python
