/*
 * Turns a task's error into text, rethrowing the stored exception to reach its message; one not
 * derived from std::exception yields the bare "task failed".
 */
#include "core/async/task_set.hpp"

#include <stdexcept>

namespace oxbrow::core::async {

std::string TaskError::to_string() const {
  if (kind == Kind::aborted) return "task aborted";
  if (!exception) return "task failed";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
  }
  return "task failed";
}

}  // namespace oxbrow::core::async
