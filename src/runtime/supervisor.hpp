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
#include "runtime/error.hpp"
#include "runtime/reload.hpp"
#include "runtime/state.hpp"
#include "runtime/workers.hpp"

namespace oxbrow::runtime {

class Supervisor {
 public:
  static core::Result<PreparedSupervisor, SupervisorError> prepare(std::shared_ptr<const config::CompiledConfig> config,
                                                                   std::optional<std::string> config_path,
                                                                   std::optional<StartOptions> options, Seams seams) {
    return runtime::prepare(std::move(config), std::move(config_path), std::move(options), std::move(seams));
  }

  // Runs the service until it is told to stop, then stops it. Runs on the owner io_context
  // (probes, signals, reloads); the connections run on `workers`. The prepared parts stay with
  // the caller.
  static boost::asio::awaitable<core::Result<void, SupervisorError>> run(PreparedSupervisor& prepared,
                                                                         const WorkerPool& workers);

  static ReloadOutcome reload(SupervisorState& state, const config::CompiledConfig& next) {
    return runtime::reload(state, next);
  }
};

// Runs the owner io_context on the calling thread and `workers` single-threaded workers (0 means
// one per processor), blocks on Supervisor::run, tears the runtime down and logs how the service
// ended.
core::Result<void, SupervisorError> run_supervisor_thread(PreparedSupervisor& prepared, std::size_t workers = 0);

}  // namespace oxbrow::runtime
