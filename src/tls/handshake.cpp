/*
 * Wraps a stream in an OpenSSL session, drives the handshake as a coroutine and returns the TLS
 * stream boxed. Accepting and connecting share the same two steps, creating the session and then
 * running the handshake. The client sets the server name between them, because it must be on the
 * session before the first handshake message is built. Failures before the handshake starts are
 * Handshake or InvalidServerName errors; those during it are Io.
 */
#include "tls/handshake.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ip.hpp"
#include "tls/tls_stream.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using core::unexpected;

// Needs the session still alive, since the verify result is read from it. A rejected certificate
// otherwise yields only a general OpenSSL message, so the specific cause, such as an expired
// certificate, is added in brackets.
core::IoError handshake_error(const boost::system::error_code& ec, SSL* ssl) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return core::IoError::custom("tls handshake eof");
  if (ec.category() == net::error::get_ssl_category()) {
    const long verify = SSL_get_verify_result(ssl);
    std::string text = ec.message();
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return core::IoError::custom(std::move(text));
  }
  return core::IoError::from_error_code(ec);
}

// A DNS name as a TLS client may present it: dot-separated labels of letters, digits, '-'
// and '_', none empty, at most 253 characters in all.
bool is_valid_dns_name(std::string_view name) {
  // One trailing dot is dropped before the length check, so "example.com." passes, while
  // "example.com.." still ends in an empty label and fails, as does "." alone.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count rises before the comparison: a label's 63rd character passes and its 64th fails.
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// A session of `config` over `stream`, or the reason OpenSSL could not make one.
core::Result<std::unique_ptr<TlsStream>, TlsTransportError> new_session(const TlsConfig& config, TlsStream::Role role,
                                                                       core::BoxedStream stream) {
  // The session holds its own reference to the context, so config need not outlive this call.
  // TlsStream takes over ssl and frees it.
  SSL* ssl = SSL_new(config.context().native_handle());
  if (!ssl) return unexpected(TlsTransportError::handshake(take_openssl_error("cannot create a TLS session")));
  return std::make_unique<TlsStream>(ssl, role, std::move(stream));
}

// Taking tls by value keeps the stream in the coroutine frame while the operation is pending,
// which also makes capturing it by reference below valid. On failure it is destroyed together with
// the stream beneath it.
net::awaitable<core::Result<core::BoxedStream, TlsTransportError>> handshake(std::unique_ptr<TlsStream> tls) {
  // as_tuple delivers the error code as a value; use_awaitable alone would throw it.
  constexpr auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&tls](core::ShutdownHandler handler) { tls->async_handshake(std::move(handler)); }, token);
  if (ec) co_return unexpected(TlsTransportError::io(handshake_error(ec, tls->native_handle())));
  co_return core::BoxedStream(std::move(tls));
}

}  // namespace

bool is_acceptable_server_name(std::string_view name) {
  return core::parse_ip(name).has_value() || is_valid_dns_name(name);
}

net::awaitable<core::Result<core::BoxedStream, TlsTransportError>> accept_tls(SharedTlsServerConfig config,
                                                                              core::BoxedStream stream) {
  auto tls = new_session(*config, TlsStream::Role::Server, std::move(stream));
  if (!tls) co_return unexpected(tls.error());
  co_return co_await handshake(std::move(*tls));
}

net::awaitable<core::Result<core::BoxedStream, TlsTransportError>> connect_tls(SharedTlsClientConfig config,
                                                                               core::BoxedStream stream,
                                                                               std::string server_name) {
  auto tls = new_session(*config, TlsStream::Role::Client, std::move(stream));
  if (!tls) co_return unexpected(tls.error());
  SSL* ssl = (*tls)->native_handle();
  // Borrowed from the session, so changes through it take effect there and it must not be freed.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is set for certificate matching only; SNI carries host names, not IP literals.
  if (const auto ip = core::parse_ip(server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      co_return unexpected(TlsTransportError::invalid_server_name(server_name));
    }
  } else {
    if (!is_valid_dns_name(server_name)) co_return unexpected(TlsTransportError::invalid_server_name(server_name));
    // A certificate for "*.example.com" can still match, but one for "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL measure the name up to its NUL; the DNS check has already ruled out a
    // NUL inside it.
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) != 1) {
      co_return unexpected(TlsTransportError::invalid_server_name(server_name));
    }
  }
  co_return co_await handshake(std::move(*tls));
}

std::optional<std::string> negotiated_alpn(core::BoxedStream& stream) {
  // Looks at the outermost layer only: a TLS stream wrapped in another layer gives none.
  auto* tls = dynamic_cast<TlsStream*>(stream.impl());
  if (!tls) return std::nullopt;
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &data, &len);
  if (len == 0) return std::nullopt;
  // The bytes belong to the session and have no terminating NUL, hence the copy by length.
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace oxbrow::tls
