#pragma once
// Applying a new configuration to a running service without closing its sockets. Listeners,
// timeouts and the admin endpoint are fixed for the life of a service.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/compiled.hpp"
#include "runtime/state.hpp"

namespace oxbrow::runtime {

struct ReloadOutcome {
  struct Applied {
    uint64_t generation = 0;
    uint64_t upstreams = 0;
  };
  // The reason ends in "restart required".
  struct Rejected {
    std::string reason;
  };
  // "snapshot build: " and the build error.
  struct Failed {
    std::string message;
  };
  std::variant<Applied, Rejected, Failed> value;
};

// The first setting that only a restart can change, as the sentence that reports it.
std::optional<std::string> restart_required_reason(const std::vector<config::ListenerSpec>& old_listeners,
                                                   const config::Duration& old_handshake,
                                                   const config::Duration& old_connect,
                                                   const std::optional<config::AdminSettings>& old_admin,
                                                   const config::CompiledConfig& next);

// Serialised by the state's reload lock; records the reload metric in every case.
ReloadOutcome reload(SupervisorState& state, const config::CompiledConfig& next);

// Stops the running health probes and starts new ones for the current snapshot's upstreams.
void reset_health_probes(SupervisorState& state);

}  // namespace oxbrow::runtime
