/*
 * Opens no transport; open_transport_or_fail() turns the empty result into an InvalidChain error.
 */
#include "core/chain_executor.hpp"

namespace oxbrow::core {

std::optional<HopOperation> HopHandler::open_transport(const HopAddress&, const Hop&, const TargetAddr&) const {
  return std::nullopt;
}

}  // namespace oxbrow::core
