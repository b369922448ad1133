#include "python/vexo_logging.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "python/frame.hpp"

namespace oxbrow::python {
namespace {

namespace log = core::log;

// The environment's filter wins when it is wholly valid; otherwise the caller's level, with the
// pieces that do not parse reported and skipped.
log::Filter filter_for(std::string_view default_level) {
  if (auto from_env = log::Filter::from_env()) return std::move(*from_env);
  auto lenient = log::Filter::parse_lenient(default_level);
  for (const auto& ignored : lenient.ignored) {
    std::fprintf(stderr, "ignoring `%s`: %s\n", ignored.directive.c_str(), ignored.message.c_str());
  }
  return std::move(lenient.filter);
}

PyObject* init_vexo_logging(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* level_obj = one_argument(args, kwargs, "O:init_vexo_logging", "default_level");
  if (level_obj == nullptr) return nullptr;
  const auto level = to_text(level_obj, "default_level");
  if (!level) return nullptr;
  // A subscriber the host installed first stays; try_init then discards ours.
  log::try_init(filter_for(*level), {.format = log::Format::text,
                                     .stream = log::Stream::stdout_stream,
                                     .ansi = log::colour_allowed_by_env()});
  Py_RETURN_NONE;
}

PyMethodDef kInitVexoLogging = {
    "init_vexo_logging", method<&init_vexo_logging>(),
    METH_VARARGS | METH_KEYWORDS,
    "init_vexo_logging(default_level)\n--\n\n"
    "Install the logging of the compatibility process for `python -m vexo`,\n"
    "respecting a log subscriber that an embedding application already installed."};

}  // namespace

PyMethodDef* init_vexo_logging_function() { return &kInitVexoLogging; }

}  // namespace oxbrow::python
