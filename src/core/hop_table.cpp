#include "core/hop_table.hpp"

namespace oxbrow::core {

std::optional<HopOperation> HopHandler::open_transport(const HopAddress&, const Hop&, const TargetAddr&) const {
  return std::nullopt;
}

HopOperation HopHandler::handshake_in_chain(BoxedStream stream, const TargetAddr& target, std::span<const Hop> hops,
                                            std::size_t hop_index,
                                            const std::optional<boost::asio::ip::tcp::endpoint>&) const {
  return handshake(std::move(stream), target, hops[hop_index], hop_index);
}

}  // namespace oxbrow::core
