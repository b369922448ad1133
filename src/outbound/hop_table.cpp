/*
 * Makes a service's hop table out of its parts. Two TLS client configurations are built from the
 * same options and differ only in ALPN, then each registry factory makes its handler, and last the
 * TLS wrapper takes the options and both configurations. The handlers come first because the
 * wrapper takes the shared configuration by move.
 */
#include "outbound/hop_table.hpp"

#include "core/log.hpp"
#include "tls/roots.hpp"
#include "tls/wrapper.hpp"

namespace oxbrow::outbound {
namespace {

constexpr const char* kTarget = "oxbrow_server::execute";

tls::TlsClientOptions base_options(const HopTableParts& parts) {
  if (parts.tls_client) return *parts.tls_client;
  tls::TlsClientOptions options;
  options.roots = tls::builtin_root_store();
  return options;
}

core::Result<tls::SharedTlsClientConfig, tls::TlsTransportError> build_with_alpn(tls::TlsClientOptions options,
                                                                                  std::vector<std::string> alpn) {
  options.alpn = std::move(alpn);
  return tls::build_tls_client_config(std::move(options));
}

}  // namespace

std::shared_ptr<const core::HopTable> build_hop_table(HopTableParts parts) {
  tls::TlsClientOptions base = base_options(parts);
  tls::SharedTlsClientConfig shared;
  if (auto built = build_with_alpn(base, {})) {
    shared = std::move(*built);
  } else {
    OXBROW_WARN(kTarget, "failed to build shared TLS config: " + built.error().to_string());
  }
  // From the service's own trust too, so that HTTP/2 hops over TLS verify against it.
  tls::SharedTlsClientConfig http2;
  if (auto built = build_with_alpn(base, tls::http2_alpn())) {
    http2 = std::move(*built);
  } else {
    OXBROW_DEBUG(kTarget, "failed to build h2 TLS config: " + built.error().to_string());
  }

  // The inputs refer to parts, which dies with this call, so a factory has to take what its
  // handler keeps. After a failed build shared is empty, and then service_tls is empty too, even
  // when the service gave its own options.
  const HopHandlerInputs inputs{parts, shared, parts.tls_client ? shared : nullptr};
  auto table = std::make_shared<core::HopTable>();
  for (const HopHandlerFactory make : hop_handler_registry()) table->handlers.push_back(make(inputs));
  table->tls_wrapper = std::make_shared<const tls::ClientTlsWrapper>(std::move(base), std::move(shared),
                                                                        std::move(http2));
  return table;
}

}  // namespace oxbrow::outbound
