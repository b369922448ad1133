/*
 * Turns PEM text and option records into finished OpenSSL contexts. The with_ methods consume the
 * options they are called on and hand back the updated ones. The two builders then check the
 * options, create a context, limit its protocol versions and install trusted roots, identity and
 * ALPN before returning it behind a pointer to const. An identity that OpenSSL refuses ends the
 * build, and the half-made context goes with its owner.
 */
#include "tls/config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/pem.hpp"

namespace oxbrow::tls {
namespace {

using core::unexpected;
namespace ssl = boost::asio::ssl;

struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// d2i_X509 advances the pointer it is given, hence the local `p`. Input that does not parse gives
// an empty pointer, which the caller must test.
X509Ptr parse_der_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The key type is detected from the DER itself, so RSA and EC keys take the same path; empty on
// failure.
PkeyPtr parse_der_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

void restrict_versions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Renegotiation exists only up to TLS 1.2, so this option matters for the lower of the two
  // allowed versions.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

// Installs the chain and key as the context's one certificate; the error is the library's text.
core::Result<void, TlsTransportError> use_identity(SSL_CTX* ctx, const std::vector<std::string>& chain,
                                                   const core::SecretString& key_der) {
  const auto refused = [] { return unexpected(TlsTransportError::handshake(take_openssl_error("invalid certificate or key"))); };
  // `chain` must not be empty here; both builders make sure of that before they call.
  X509Ptr leaf = parse_der_certificate(chain.front());
  // The leaf goes in first because OpenSSL attaches the extra certificates to the current one. The
  // context takes its own references, so the local pointers can free theirs.
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return refused();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr extra = parse_der_certificate(chain[i]);
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return refused();
  }
  PkeyPtr key = parse_der_key(key_der.expose());
  // The last check compares the key with the leaf installed above, so a mismatched pair fails at
  // build time and not in a handshake.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) return refused();
  return {};
}

// The server's choice among the client's offers, in the server's order of preference. A
// client that offers ALPN but none of ours is refused.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  const std::string& ours = config->alpn_wire();
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  // Our list is passed first, which makes its order decide: h2, http/1.1 here against an offer of
  // http/1.1, h2 picks h2. On a match `chosen` points into alpn_wire(), so the configuration must
  // outlive the handshake.
  if (SSL_select_next_proto(&chosen, &chosen_len, reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned int>(ours.size()), in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    // Without a match `chosen` may point to a fallback from the client's own list, so it is not
    // handed out.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  *out_len = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsConfig::TlsConfig(ssl::context::method method, std::vector<std::string> alpn)
    : context_(std::make_unique<ssl::context>(method)), alpn_(std::move(alpn)) {
  // Reads the member because the parameter has been moved from. Each name follows its length byte:
  // h2 and http/1.1 become 2, "h2", 8, "http/1.1", 12 bytes in all.
  for (const std::string& name : alpn_) {
    alpn_wire_.push_back(static_cast<char>(name.size()));
    alpn_wire_.append(name);
  }
}

TlsClientOptions TlsClientOptions::with_client_identity(std::string_view cert_pem, std::string_view key_pem) && {
  client_cert_pem = std::string(cert_pem);
  client_key_pem = core::SecretString(key_pem);
  return std::move(*this);
}

core::Result<TlsServerOptions, TlsTransportError> TlsServerOptions::with_cert_chain_pem(std::string_view pem) && {
  auto chain = parse_certificate_chain_pem(pem);
  if (!chain) return unexpected(std::move(chain).error());
  if (chain->empty()) return unexpected(TlsTransportError::no_certificates_found());
  // Assigned only after both checks, so a failed call leaves the earlier chain in place.
  cert_chain = std::move(*chain);
  return std::move(*this);
}

core::Result<TlsServerOptions, TlsTransportError> TlsServerOptions::with_private_key_pem(std::string_view pem) && {
  auto key = parse_private_key_pem(pem);
  if (!key) {
    // The parser's error is recognised by its exact text; rewording it there would let it through
    // without this mapping.
    if (key.error().message() == "no items found") return unexpected(TlsTransportError::no_private_key_found());
    return unexpected(std::move(key).error());
  }
  private_key = std::move(*key);
  return std::move(*this);
}

core::Result<TlsServerOptions, TlsTransportError> TlsServerOptions::with_client_ca_pem(std::string_view pem) && {
  // The parsed roots are dropped: this call only rejects bad text early, and
  // build_tls_server_config parses the kept text again.
  auto roots = load_root_store(pem);
  if (!roots) return unexpected(std::move(roots).error());
  client_ca_pem = std::string(pem);
  return std::move(*this);
}

TlsServerOptions TlsServerOptions::with_alpn(std::vector<std::string> list) && {
  alpn = std::move(list);
  return std::move(*this);
}

core::Result<SharedTlsClientConfig, TlsTransportError> build_tls_client_config(TlsClientOptions options) {
  // Half an identity is an error, not a client without one. The check also lets the code below
  // dereference the key once the certificate is present.
  if (options.client_cert_pem.has_value() != options.client_key_pem.has_value()) {
    return unexpected(TlsTransportError::handshake("mTLS client config requires both client certificate and key"));
  }
  const auto insecure_refused = [] {
    return unexpected(TlsTransportError::handshake("insecure TLS requires the insecure-tls feature"));
  };
  std::vector<std::string> chain;
  std::optional<core::SecretString> key;
  if (options.client_cert_pem) {
    auto parsed_chain = parse_certificate_chain_pem(*options.client_cert_pem);
    if (!parsed_chain) return unexpected(std::move(parsed_chain).error());
    if (parsed_chain->empty()) return unexpected(TlsTransportError::no_certificates_found());
    auto parsed_key = parse_private_key_pem(options.client_key_pem->expose());
    if (!parsed_key) return unexpected(std::move(parsed_key).error());
    chain = std::move(*parsed_chain);
    key = std::move(*parsed_key);
  }
  // Placed after the PEM checks, so a malformed identity is reported ahead of this refusal, and
  // before any context is created.
  if (options.insecure) return insecure_refused();

  auto config = std::make_shared<TlsClientConfig>(ssl::context::tls_client, std::move(options.alpn));
  SSL_CTX* ctx = config->context().native_handle();
  restrict_versions(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to each root it accepts, so `options` may go away when the
  // build returns.
  for (const auto& root : options.roots.certificates()) X509_STORE_add_cert(store, root.get());
  // On a client this flag makes the handshake fail when the server's chain does not verify against
  // the store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (key) {
    auto installed = use_identity(ctx, chain, *key);
    if (!installed) return unexpected(std::move(installed).error());
  }
  // With an empty list the client sends no ALPN extension.
  if (!config->alpn_wire().empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(config->alpn_wire().data()),
                            static_cast<unsigned int>(config->alpn_wire().size()));
  }
  return SharedTlsClientConfig(std::move(config));
}

core::Result<SharedTlsServerConfig, TlsTransportError> build_tls_server_config(TlsServerOptions options) {
  // Options that lack both key and chain report the missing key.
  if (!options.private_key) return unexpected(TlsTransportError::missing_private_key());
  if (options.cert_chain.empty()) return unexpected(TlsTransportError::missing_certificate_chain());
  // The flag is read only here: set without CA roots, it stops the build.
  if (options.require_client_cert && !options.client_ca_pem) {
    return unexpected(TlsTransportError::handshake("mTLS requires client CA roots when require_client_cert is set"));
  }
  auto config = std::make_shared<TlsServerConfig>(ssl::context::tls_server, std::move(options.alpn));
  SSL_CTX* ctx = config->context().native_handle();
  restrict_versions(ctx);
  if (options.client_ca_pem) {
    auto roots = load_root_store(*options.client_ca_pem);
    if (!roots) return unexpected(std::move(roots).error());
    // With client CA roots every client must present a certificate that chains to them,
    // whether or not require_client_cert was set.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // The subject names are sent to clients as a hint of which issuers are accepted; verification
    // itself uses the store. The stack belongs to this function until the context takes it.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    bool ok = names != nullptr;
    for (const auto& root : roots->certificates()) {
      if (!ok) break;
      ok = X509_STORE_add_cert(store, root.get()) == 1;
      X509_NAME* name = ok ? X509_NAME_dup(X509_get_subject_name(root.get())) : nullptr;
      // The stack owns a name only once the push has succeeded, so a failed push frees it here;
      // freeing null does nothing.
      if (ok && (!name || sk_X509_NAME_push(names, name) <= 0)) {
        X509_NAME_free(name);
        ok = false;
      }
    }
    if (!ok) {
      // Frees the names along with the stack, and accepts the null stack of a failed allocation.
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return unexpected(TlsTransportError::handshake("invalid client CA verifier: " + take_openssl_error("rejected")));
    }
    // The context takes ownership of `names`, so nothing after this line may free it.
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  auto installed = use_identity(ctx, options.cert_chain, *options.private_key);
  if (!installed) return unexpected(std::move(installed).error());
  if (!config->alpn_wire().empty()) {
    // The context stores a raw pointer that does not keep the configuration alive. With an empty
    // list no callback is set, and a client's offer is ignored instead of refused.
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<TlsServerConfig*>(config.get()));
  }
  return SharedTlsServerConfig(std::move(config));
}

}  // namespace oxbrow::tls
