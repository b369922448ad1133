#pragma once
// The runtime's service view: reads the supervisor's shared state on every call. The facade
// reads it as a service view, the admin server as its view provider.

#include <memory>

#include "admin/view.hpp"
#include "runtime/state.hpp"

namespace oxbrow::runtime {

std::shared_ptr<const admin::AdminViewProvider> make_service_view(StatePtr state);

}  // namespace oxbrow::runtime
