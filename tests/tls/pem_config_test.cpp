/*
 * Checks how PEM text becomes TLS server and client configurations, and which error comes back
 * when it can't. Certificates and keys come from the shared Pki fixture; the option builders take
 * them as text, and the two build functions then judge the complete set. Server options refuse bad
 * PEM in the with_ call itself, while client options carry the text along and report problems only
 * at build, so the tests look for errors at different steps. Most messages are compared in full,
 * so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <string>

#include "tls/config.hpp"
#include "tls/pem.hpp"
#include "tls/roots.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

using testing::Pki;

// Each with_ call consumes the options and returns a result, hence the moves from step to step.
// The certificate and key are not compared here: "server.pem" with "client.key" passes, and the
// mismatch surfaces only in build_tls_server_config.
TlsServerOptions server_options(const std::string& cert, const std::string& key) {
  auto with_chain = TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem(cert));
  EXPECT_TRUE(with_chain);
  auto with_key = std::move(*with_chain).with_private_key_pem(Pki::get().pem(key));
  EXPECT_TRUE(with_key);
  return std::move(*with_key);
}

TEST(TlsPem, OnlyPkcs8KeysAreRead) {
  const std::string rsa = Pki::get().pem("rsa.key");
  // Guards the premise: if the fixture wrote this key as PKCS #8, the refusals below would no
  // longer test the label.
  ASSERT_NE(rsa.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto server = TlsServerOptions{}.with_private_key_pem(rsa);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().to_string(), "no private key found in PEM data");

  // with_client_identity returns plain options rather than a result, so the same key is refused
  // only at build, and with a different message from the server's.
  TlsClientOptions client = TlsClientOptions{}.with_client_identity(Pki::get().pem("client.pem"), rsa);
  auto built = build_tls_client_config(std::move(client));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "PEM parsing error: no items found");
}

TEST(TlsPem, MixedFilesYieldOnlyTheWantedSections) {
  const std::string cert = Pki::get().pem("server.pem"), key = Pki::get().pem("server.key");
  // One key followed by two certificates: a size of 2 shows that the key is skipped and that
  // reading goes on past the first certificate.
  auto chain = parse_certificate_chain_pem(key + cert + Pki::get().pem("ca.pem"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 2u);
  // Here the unwanted section comes first, so the key must be found behind a certificate and match
  // the one read from the key file alone.
  auto parsed_key = parse_private_key_pem(cert + key);
  ASSERT_TRUE(parsed_key);
  auto alone = parse_private_key_pem(key);
  ASSERT_TRUE(alone);
  EXPECT_EQ(parsed_key->expose(), alone->expose());
}

TEST(TlsPem, MessagesOfEachRefusal) {
  const std::string cert = Pki::get().pem("server.pem"), key = Pki::get().pem("server.key");
  // Cuts right before the end marker, which keeps the BEGIN line and the whole base64 body.
  const std::string truncated = cert.substr(0, cert.find("-----END"));
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"chain without certificates", key, "no certificates found in PEM data"},
      {"chain missing its end marker", truncated, "PEM parsing error: section end \"-----END CERTIFICATE-----\" missing"},
      {"chain with bad base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
       "PEM parsing error: invalid base64 in CERTIFICATE section"},
  };
  for (const Case& c : cases) {
    auto r = TlsServerOptions{}.with_cert_chain_pem(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
}

TEST(TlsRoots, LoadingRootMaterial) {
  auto only_key = load_root_store(Pki::get().pem("server.key"));
  ASSERT_FALSE(only_key);
  EXPECT_EQ(only_key.error().to_string(), "PEM parsing error: no certificates found in PEM root material");
  EXPECT_EQ(only_key.error().debug_name(), "PemParse");

  // The body is valid base64 but no certificate, so it gets through PEM decoding and fails later,
  // as RootStore instead of PemParse.
  auto garbage = load_root_store("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), TlsTransportError::Kind::RootStore);
  EXPECT_TRUE(garbage.error().to_string().starts_with("root certificate store error: "));

  auto two = load_root_store(Pki::get().pem("ca.pem") + Pki::get().pem("client_ca.pem"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // Only a lower bound, so the built-in set may change without breaking the test while it stays
  // above 100.
  EXPECT_GT(builtin_root_store().size(), 100u);
}

TEST(TlsServerConfig, BuildRefusals) {
  struct Case {
    const char* name;
    TlsServerOptions options;
    std::string expected;
  };
  TlsServerOptions key_only = *TlsServerOptions{}.with_private_key_pem(Pki::get().pem("server.key"));
  TlsServerOptions needs_ca = server_options("server.pem", "server.key");
  needs_ca.require_client_cert = true;
  // The order of checks matters: with nothing set, both key and chain are missing, and the key is
  // the one reported. The array is not const because the loop moves the options out of it.
  Case cases[] = {
      {"nothing", TlsServerOptions{}, "private key is required but not provided"},
      {"key only", std::move(key_only), "certificate chain is required but not provided"},
      {"client certificate without CA", std::move(needs_ca),
       "TLS handshake failed: mTLS requires client CA roots when require_client_cert is set"},
  };
  for (Case& c : cases) {
    auto r = build_tls_server_config(std::move(c.options));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
  // Both halves are valid on their own, so only the build can notice that they don't belong
  // together. Just the prefix is compared.
  auto mismatched = build_tls_server_config(server_options("server.pem", "client.key"));
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().to_string().starts_with("TLS handshake failed: ")) << mismatched.error();

  EXPECT_TRUE(build_tls_server_config(server_options("server.pem", "server.key")));
  // Client CA roots are accepted without require_client_cert; the reverse, requiring a certificate
  // without roots, is refused above.
  auto with_ca = server_options("server.pem", "server.key");
  auto ca = std::move(with_ca).with_client_ca_pem(Pki::get().pem("client_ca.pem"));
  ASSERT_TRUE(ca);
  EXPECT_TRUE(build_tls_server_config(std::move(*ca)));
  auto bad_ca = TlsServerOptions{}.with_client_ca_pem(Pki::get().pem("client.key"));
  ASSERT_FALSE(bad_ca);
  EXPECT_EQ(bad_ca.error().to_string(), "PEM parsing error: no certificates found in PEM root material");
}

TEST(TlsClientConfig, BuildRefusals) {
  const std::string cert = Pki::get().pem("client.pem"), key = Pki::get().pem("client.key");
  struct Case {
    const char* name;
    TlsClientOptions options;
    std::string expected;
  };
  TlsClientOptions insecure;
  insecure.insecure = true;
  TlsClientOptions insecure_identity = TlsClientOptions{}.with_client_identity(cert, key);
  insecure_identity.insecure = true;
  // Sets insecure as well, yet expects the message about the missing key, which pins the identity
  // check ahead of the insecure check.
  TlsClientOptions cert_only;
  cert_only.client_cert_pem = cert;
  cert_only.insecure = true;
  TlsClientOptions key_only;
  key_only.client_key_pem = core::SecretString(key);
  // Passes the key in both places, so the identity counts as complete and the failure comes from
  // finding no certificate in the first text.
  TlsClientOptions no_cert = TlsClientOptions{}.with_client_identity(key, key);
  Case cases[] = {
      {"insecure", std::move(insecure), "TLS handshake failed: insecure TLS requires the insecure-tls feature"},
      {"insecure with identity", std::move(insecure_identity),
       "TLS handshake failed: insecure TLS requires the insecure-tls feature"},
      {"certificate without key", std::move(cert_only),
       "TLS handshake failed: mTLS client config requires both client certificate and key"},
      {"key without certificate", std::move(key_only),
       "TLS handshake failed: mTLS client config requires both client certificate and key"},
      {"identity without certificate", std::move(no_cert), "no certificates found in PEM data"},
  };
  for (Case& c : cases) {
    auto r = build_tls_client_config(std::move(c.options));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
  // The accepted counterpart of the cases above: a matching pair, explicit roots and insecure left
  // unset.
  TlsClientOptions good = TlsClientOptions{}.with_client_identity(cert, key);
  good.roots = builtin_root_store();
  EXPECT_TRUE(build_tls_client_config(std::move(good)));
}

TEST(TlsTransportError, DisplaysOfThePayloadVariants) {
  EXPECT_EQ(TlsTransportError::invalid_server_name("x y").to_string(), "invalid server name: x y");
  EXPECT_EQ(TlsTransportError::io(core::IoError::custom("tls handshake eof")).to_string(), "I/O error: tls handshake eof");
  EXPECT_EQ(TlsTransportError::missing_private_key().debug_name(), "MissingPrivateKey");
}

}  // namespace
}  // namespace oxbrow::tls
