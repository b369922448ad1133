#pragma once
// The connector of a running service: direct connections through the core TCP dial, upstream
// chains through the service's hop table.

#include <memory>

#include "core/hop_table.hpp"
#include "server/execute/context.hpp"

namespace oxbrow::server {

class StandardConnector final : public UpstreamConnector {
 public:
  // The table's resolver also serves direct dials.
  explicit StandardConnector(std::shared_ptr<const core::HopTable> table) : table_(std::move(table)) {}

  boost::asio::awaitable<core::Result<core::BoxedStream, core::ConnectError>> dial(
      const core::TargetAddr& target, const DialOptions& options) const override;
  // A listener's local bind applies to hop 0 unless that hop names a local bind of its own.
  boost::asio::awaitable<core::Result<core::BoxedStream, core::ChainError>> connect_chain(
      const core::ProxyChain& chain, const core::TargetAddr& target, const DialOptions& options) const override;

 private:
  std::shared_ptr<const core::HopTable> table_;
};

}  // namespace oxbrow::server
