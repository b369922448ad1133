#pragma once
// The supervisor of one service: start-up (listeners bound in configuration order, tasks spawned,
// readiness), the run loop (stop requests and signals, hang-up reloads), and the stop with its
// connection drain.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/compiled.hpp"
#include "core/result.hpp"
#include "runtime/errors.hpp"
#include "runtime/reload.hpp"
#include "runtime/state.hpp"

namespace oxbrow::runtime {

class Supervisor {
 public:
  static core::Result<PreparedSupervisor, SupervisorError> prepare(std::shared_ptr<const config::CompiledConfig> config,
                                                                   std::optional<std::string> config_path,
                                                                   std::optional<StartOptions> options, Seams seams) {
    return runtime::prepare(std::move(config), std::move(config_path), std::move(options), std::move(seams));
  }

  // Runs the service until it is told to stop, then stops it; runs on a multi-threaded
  // io_context. The prepared parts stay with the caller.
  static boost::asio::awaitable<core::Result<void, SupervisorError>> run(PreparedSupervisor& prepared);

  static ReloadOutcome reload(SupervisorState& state, const config::CompiledConfig& next) {
    return runtime::reload(state, next);
  }
};

// Builds the multi-threaded runtime (the calling thread and `workers - 1` more; 0 means one per
// processor), blocks on Supervisor::run, tears the runtime down and logs how the service ended.
core::Result<void, SupervisorError> run_supervisor_thread(PreparedSupervisor& prepared, std::size_t workers = 0);

// Names the calling thread, cut to the 15 bytes Linux keeps.
void set_thread_name(std::string_view name);

}  // namespace oxbrow::runtime
