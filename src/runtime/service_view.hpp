#pragma once
// The runtime's service view: reads the supervisor's shared state on every call.

#include <memory>

#include "metrics/service_view.hpp"
#include "runtime/state.hpp"

namespace oxbrow::runtime {

std::shared_ptr<const metrics::ServiceView> make_service_view(StatePtr state);

}  // namespace oxbrow::runtime
