// Compilation steps that read TLS material: listener TLS, reverse-tunnel servers and clients.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/compile/compile.hpp"
#include "read_helpers.hpp"
#include "tls/config.hpp"
#include "uri/uri.hpp"

#include "compile_helpers.hpp"

namespace oxbrow::config {
namespace {

using namespace compile_testing;

// Generates short-lived certificates, writes them to disk, splices their paths into small TOML
// documents, and checks what compilation returns: the compiled record on success, the exact error
// text on failure. The TlsMaterial fixture owns the files, so tests that need real PEM data use
// TEST_F, while tests of addresses, durations and credentials use plain TEST. The small string
// builders supply the mandatory keys of one table and append the caller's text, which may end by
// opening a sub-table. Since messages are compared in full, the tables also pin which check runs
// first when a document breaks several rules.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer received here aims into the buffer that the BIO still owns. The text therefore has
  // to be copied into a string before the caller's unique_ptr frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Both members are PEM text rather than parsed objects, so tests can compare them byte for byte
// with what the compiled configuration kept.
struct Pem {
  std::string cert;
  std::string key;  // PKCS #8
};

// A fresh self-signed P-256 certificate and its key.
Pem make_self_signed(const char* common_name) {
  // The OpenSSL objects are held in unique_ptr with their own free functions, so everything is
  // released when the function returns. Only the PEM text outlives the call.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 version numbers are encoded from zero, so 2 means a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both times are offsets in seconds from now. The certificate is valid from this moment for 3600
  // seconds, one hour, which is plenty for a test because each one makes its own.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This is the certificate's own name object, not a copy, so the entry added next changes the
  // certificate directly and the pointer must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 lets OpenSSL measure the string, so it must be null-terminated. The second -1
  // appends the entry at the end, and the 0 starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed in form. It also lets the
  // same PEM serve as a CA file in the mutual TLS tests.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing has to stay the last change to the certificate. The signature covers the version,
  // serial, dates, names and public key, so setting any of them afterwards would leave it invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  // No cipher and no passphrase are given, so the key is written as unencrypted PKCS #8 and can be
  // loaded without a prompt.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Fixture with one directory of PEM files per test. The paths are strings because they are pasted
// into TOML text, and the in-memory originals remain reachable through pem() and other() for
// comparison with what compilation read back.
class TlsMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the running test's name, so tests of this fixture that run in parallel
    // processes do not overwrite or delete each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("compile_tls_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    // Two unrelated pairs are made. The first plays the server and the second the client, and
    // mixing them gives a certificate and key that do not match.
    pem_ = make_self_signed("server.test");
    other_ = make_self_signed("client.test");
    cert = write("cert.pem", pem_.cert);
    key = write("key.pem", pem_.key);
    client_cert = write("client_cert.pem", other_.cert);
    client_key = write("client_key.pem", other_.key);
    // A certificate file that holds only a key, and an empty file.
    no_cert = write("no_cert.pem", pem_.key);
    // An empty file can be opened and read without trouble, so it reaches the PEM parser. That
    // separates the parse errors from the read errors that a missing file causes.
    empty = write("empty.pem", "");
    // Only the path is formed and nothing is written there, so reading it fails with the not-found
    // error.
    missing = (dir_ / "missing.pem").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes one file and returns its path for use in a document. Binary mode keeps the bytes
  // unchanged, which the equality checks on PEM text rely on. The temporary stream is closed at
  // the end of its statement, so the content is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
  Pem pem_;
  Pem other_;

 public:
  std::string cert, key, client_cert, client_key, no_cert, empty, missing;
  const Pem& pem() const { return pem_; }
  const Pem& other() const { return other_; }
};

// The tail that read failures carry after the description of the file. Error number 2 is ENOENT on
// Linux. Tests append this to the full message, so a change in how system errors are worded shows
// up in all the missing-file cases.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

// ---- listener -------------------------------------------------------------------------------

std::string tls_listener(const std::string& tls_table) {
  // The sub-table header comes last, so the caller's lines land inside listeners.tls. TOML assigns
  // keys to the latest header, which means no further listener key can be added through the
  // argument.
  return "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n[listeners.tls]\n" + tls_table;
}

// The compiled listener holds the content of the files, not their paths, and the content is
// unchanged. The key is wrapped in a secret type and has to be exposed to be compared. Leaving
// alpn out gives an empty list, and a given list keeps its order.
TEST_F(TlsMaterial, ListenerKeepsTheBytes) {
  auto c = compile_text(tls_listener("cert = \"" + cert + "\"\nkey = \"" + key + "\"\n"));
  ASSERT_TRUE(c) << c.error();
  const auto& tls = c->listeners[0].tls;
  // The TLS part is optional, so its presence is asserted before any field is read. A failed
  // expectation would carry on and dereference an empty optional.
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->cert_pem, pem().cert);
  EXPECT_EQ(tls->key_pem.expose(), pem().key);
  EXPECT_TRUE(tls->alpn.empty());

  auto alpn = compile_text(tls_listener("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nalpn = [\"h2\", \"http/1.1\"]\n"));
  ASSERT_TRUE(alpn);
  EXPECT_EQ(alpn->listeners[0].tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(TlsMaterial, ListenerErrors) {
  // Read failures name the field, such as tls.cert, while content failures name the whole tls
  // table, because they arise only after both files have been read. The last two cases swap file
  // kinds: a key where the certificate belongs, then a certificate where the key belongs.
  expect_errors({
      // The certificate is read first: a missing key is not reported.
      {tls_listener("cert = \"" + missing + "\"\nkey = \"" + missing + "\"\n"),
       "configuration error at listeners[0].tls.cert: failed to read cert file: " + kNoSuchFile},
      {tls_listener("cert = \"" + cert + "\"\nkey = \"" + missing + "\"\n"),
       "configuration error at listeners[0].tls.key: failed to read key file: " + kNoSuchFile},
      {tls_listener("cert = \"" + no_cert + "\"\nkey = \"" + key + "\"\n"),
       "configuration error at listeners[0].tls: invalid TLS config: no certificates found in PEM data"},
      {tls_listener("cert = \"" + cert + "\"\nkey = \"" + cert + "\"\n"),
       "configuration error at listeners[0].tls: invalid TLS config: no private key found in PEM data"},
  });
}

// Takes the compiled bytes one step further, through the TLS option builder, to show that what the
// spec keeps is enough to build a server configuration without going back to the files.
TEST_F(TlsMaterial, KeptBytesBuildAServerConfiguration) {
  auto c = compile_text(tls_listener("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nalpn = [\"h2\"]\n"));
  ASSERT_TRUE(c) << c.error();
  const ListenerTlsSpec& spec = *c->listeners[0].tls;
  // Each builder step that parses PEM returns a result that may hold an error. It is checked
  // before being dereferenced and moved into the next step, so a failure is reported at the step
  // that caused it.
  auto options = tls::TlsServerOptions{}.with_cert_chain_pem(spec.cert_pem);
  ASSERT_TRUE(options) << options.error();
  options = std::move(*options).with_private_key_pem(spec.key_pem.expose());
  ASSERT_TRUE(options) << options.error();
  auto config = tls::build_tls_server_config(std::move(*options).with_alpn(spec.alpn));
  EXPECT_TRUE(config) << config.error();
}

// ---- reverse servers ------------------------------------------------------------------------

std::string reverse_server(const std::string& body) {
  // The fixed keys come first so that the argument can add more keys of the same server, open its
  // tls sub-table, or do both in that order. Two calls joined together give a document with two
  // servers.
  return "[[reverse_servers]]\nid = \"r1\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = \"0.0.0.0:8000\"\n" + body;
}

// Pins the values a server gets when only its id and the two addresses are given. The heartbeat
// default of 300000 ms is five minutes.
TEST(CompileReverseServer, Defaults) {
  auto c = compile_text(reverse_server(""));
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->reverse_servers.size(), 1u);
  const auto& s = c->reverse_servers[0];
  EXPECT_EQ(s.id, "r1");
  EXPECT_EQ(s.control_bind, TcpSocketAddr(boost::asio::ip::make_address("127.0.0.1"), 7000));
  EXPECT_EQ(s.external_bind, TcpSocketAddr(boost::asio::ip::make_address("0.0.0.0"), 8000));
  // One expectation covers four optionals: it fails if any of them is set. An absent optional must
  // stay distinguishable from an empty or zero value.
  EXPECT_FALSE(s.auth_username || s.auth_password || s.tls || s.allow_bind);
  EXPECT_FALSE(s.vexo_compat);
  EXPECT_EQ(s.heartbeat_interval_ms, 300000u);
  EXPECT_EQ(s.max_streams_per_listener, 1024u);
  EXPECT_EQ(s.max_control_connections, 256u);
  EXPECT_EQ(s.reserved_count, 1u);
  EXPECT_EQ(s.max_pending_external, 1024u);
}

TEST(CompileReverseServer, Values) {
  const auto env = env_of({{"RPW", "secret"}});
  struct HeartbeatCase {
    std::string text;
    uint64_t ms;
  };
  // Durations are stored as whole milliseconds and the remainder is dropped, so 1500us becomes 1.
  // Zero is accepted and kept as 0 instead of being replaced by the default.
  for (const auto& h : std::vector<HeartbeatCase>{{"90s", 90000}, {"1500us", 1}, {"0s", 0}, {"2m", 120000}}) {
    auto c = compile_text(reverse_server("heartbeat_interval = \"" + h.text + "\"\n"));
    ASSERT_TRUE(c) << h.text;
    EXPECT_EQ(c->reverse_servers[0].heartbeat_interval_ms, h.ms) << h.text;
  }
  // Three rules in one document: the environment variable wins over the literal password, so the
  // result is \"secret\" and not \"lit\"; an empty user name counts as given; and max_streams = 0
  // is passed on unchanged as the per-listener limit.
  auto c = compile_text("[[reverse_servers]]\nid = \"r\"\ncontrol_bind = \"[::1]:7000\"\nexternal_bind = \"[::]:1\"\n"
                        "auth_username = \"\"\nauth_password = \"lit\"\nauth_password_env = \"RPW\"\nmax_streams = 0\n"
                        "vexo_compat = true\n",
                        env);
  ASSERT_TRUE(c) << c.error();
  const auto& s = c->reverse_servers[0];
  EXPECT_EQ(s.control_bind, TcpSocketAddr(boost::asio::ip::make_address("::1"), 7000));
  EXPECT_EQ(s.auth_username, "");
  EXPECT_EQ(s.auth_password, core::SecretString("secret"));
  EXPECT_EQ(s.max_streams_per_listener, 0u);
  EXPECT_TRUE(s.vexo_compat);
}

// Addresses must be a literal IP with a port, so neither a host name nor a bare port passes. The
// two TLS cases name files that are not expected to exist, yet the rule violation is what gets
// reported, so those rules are checked before any file is read. The final case has a good first
// server, which shows that the index in the message points at the entry that failed.
TEST(CompileReverseServer, Errors) {
  // EMPTY is set to an empty string while UNSET is left out of the map, because the two give
  // different errors.
  const auto env = env_of({{"EMPTY", ""}});
  expect_errors(
      {
          {"[[reverse_servers]]\nid = \"r\"\ncontrol_bind = \"localhost:7000\"\nexternal_bind = \"0.0.0.0:8000\"\n",
           "configuration error at reverse_servers[0].control_bind: invalid socket address: localhost:7000"},
          {"[[reverse_servers]]\nid = \"r\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = \"8000\"\n",
           "configuration error at reverse_servers[0].external_bind: invalid socket address: 8000"},
          {reverse_server("auth_username = \"u\"\n"),
           "configuration error at reverse_servers[0]: reverse server auth requires both auth_username and auth_password"},
          {reverse_server("auth_password = \"p\"\n"),
           "configuration error at reverse_servers[0]: reverse server auth requires both auth_username and auth_password"},
          {reverse_server("auth_username = \"u\"\nauth_password_env = \"UNSET\"\n"),
           "configuration error at reverse_servers[0]: environment variable 'UNSET' not set (referenced by "
           "auth_password_env)"},
          // An empty password would hand the control channel to anyone who knows the user name.
          {reverse_server("auth_username = \"u\"\nauth_password_env = \"EMPTY\"\n"),
           "configuration error at reverse_servers[0]: reverse server auth password must not be empty"},
          {reverse_server("heartbeat_interval = \"5x\"\n"),
           "configuration error at reverse_servers[0].heartbeat_interval: configuration error at duration: unknown "
           "duration unit: x"},
          {reverse_server("vexo_compat = true\n[reverse_servers.tls]\ncert = \"/nonexistent\"\nkey = \"/nonexistent\"\n"),
           "configuration error at reverse_servers[0].tls: reverse TLS is not supported with vexo_compat (wire must "
           "remain byte-compatible plaintext)"},
          {reverse_server("[reverse_servers.tls]\ncert = \"c.pem\"\nkey = \"k.pem\"\nrequire_client_cert = true\n"),
           "configuration error at reverse_servers[0].tls: reverse server mTLS requires client_ca when "
           "require_client_cert is set"},
          {reverse_server("") + reverse_server("heartbeat_interval = \"1\"\n"),
           "configuration error at reverse_servers[1].heartbeat_interval: configuration error at duration: missing unit "
           "in duration: 1"},
      },
      env);
}

std::string server_tls(const std::string& table) { return reverse_server("[reverse_servers.tls]\n" + table); }

// Covers the server's own pair plus the CA for client certificates. The self-signed client
// certificate doubles as that CA. Both the key and the CA text come back through expose(), while
// the server certificate is a plain string.
TEST_F(TlsMaterial, ReverseServerTls) {
  auto c = compile_text(server_tls("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nclient_ca = \"" + client_cert +
                                   "\"\nrequire_client_cert = true\n"));
  ASSERT_TRUE(c) << c.error();
  const auto& tls = c->reverse_servers[0].tls;
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->cert_pem, pem().cert);
  EXPECT_EQ(tls->key_pem.expose(), pem().key);
  ASSERT_TRUE(tls->client_ca_pem);
  EXPECT_EQ(tls->client_ca_pem->expose(), other().cert);
  EXPECT_TRUE(tls->require_client_cert);

  // Without client_ca and require_client_cert, the CA stays absent and the requirement is off, so
  // ordinary server-side TLS needs just the certificate and key.
  auto plain = compile_text(server_tls("cert = \"" + cert + "\"\nkey = \"" + key + "\"\n"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->reverse_servers[0].tls->client_ca_pem);
  EXPECT_FALSE(plain->reverse_servers[0].tls->require_client_cert);

  // The three missing-file cases each blame their own field. The empty CA file is read
  // successfully and fails later as PEM, so its error names the tls table instead of client_ca.
  expect_errors({
      {server_tls("cert = \"" + missing + "\"\nkey = \"" + key + "\"\n"),
       "configuration error at reverse_servers[0].tls.cert: failed to read cert file: " + kNoSuchFile},
      {server_tls("cert = \"" + cert + "\"\nkey = \"" + missing + "\"\n"),
       "configuration error at reverse_servers[0].tls.key: failed to read key file: " + kNoSuchFile},
      {server_tls("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nclient_ca = \"" + missing + "\"\n"),
       "configuration error at reverse_servers[0].tls.client_ca: failed to read client CA file: " + kNoSuchFile},
      {server_tls("cert = \"" + no_cert + "\"\nkey = \"" + key + "\"\n"),
       "configuration error at reverse_servers[0].tls: invalid TLS config: no certificates found in PEM data"},
      {server_tls("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nclient_ca = \"" + empty + "\"\n"),
       "configuration error at reverse_servers[0].tls: invalid TLS config: PEM parsing error: no certificates found in "
       "PEM root material"},
  });
}

// Checks that releasing a compiled configuration zeroes the storage of its secrets. The inner
// scope matters: the configuration is destroyed at its closing brace while the observer is still
// installed.
TEST_F(TlsMaterial, KeyMaterialIsWipedOnRelease) {
  const std::string doc =
      tls_listener("cert = \"" + cert + "\"\nkey = \"" + key + "\"\n") +
      server_tls("cert = \"" + cert + "\"\nkey = \"" + key + "\"\nclient_ca = \"" + client_cert + "\"\n");
  std::vector<std::string> wiped;
  {
    auto c = compile_text(doc);
    ASSERT_TRUE(c) << c.error();
    // The observer is installed only after compilation has succeeded, so it records the release of
    // the finished configuration and not the temporaries of reading it. It also means a failed
    // assertion above returns with no observer left pointing at this function's locals.
    core::SecretString::set_wipe_observer_for_tests([&](const unsigned char* storage, std::size_t capacity) {
      // The storage is about to be released, so its bytes are copied out at once. The recorded
      // length is the capacity of the buffer, which can exceed the length of the secret.
      wiped.emplace_back(reinterpret_cast<const char*>(storage), capacity);
    });
  }
  // The lambda refers to a local vector, so it has to be removed before that vector goes out of
  // scope, or a later test's wipe would write through a dangling reference.
  core::SecretString::set_wipe_observer_for_tests(nullptr);
  // The listener key, the reverse server's key and its client CA.
  std::size_t key_sized = 0;
  for (const auto& w : wiped) {
    EXPECT_EQ(w, std::string(w.size(), '\0'));
    // Size is the only way left to recognise a wiped buffer, since its content is gone. Anything
    // at least as large as the key is counted, which skips small or empty secrets.
    if (w.size() >= pem().key.size()) ++key_sized;
  }
  // A lower bound is used because further buffers of that size may be wiped as well; three is the
  // number of secrets the document puts into the configuration.
  EXPECT_GE(key_sized, 3u);
}

// ---- reverse clients ------------------------------------------------------------------------

const std::string kLocalListener = "[[listeners]]\nname = \"local\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n";

// Supplies the id, the server address and, unless with_target is false, a host and port target.
// Tests pass false to leave the target out, to give half of it, or to name a listener instead,
// since a listener and a host target exclude each other.
std::string reverse_client(const std::string& body, bool with_target = true) {
  return "[[reverse_clients]]\nid = \"c1\"\nserver_addr = \"203.0.113.5:7000\"\n" +
         std::string(with_target ? "default_target_host = \"127.0.0.1\"\ndefault_target_port = 8080\n" : "") + body;
}

// Pins what a client gets from its id, server address and target alone. Its heartbeat default is
// 60000 ms, one minute, unlike the 300000 ms of a server.
TEST(CompileReverseClient, Defaults) {
  auto c = compile_text(reverse_client(""));
  ASSERT_TRUE(c) << c.error();
  const auto& r = c->reverse_clients[0];
  EXPECT_EQ(r.id, "c1");
  EXPECT_EQ(r.server_addr, TcpSocketAddr(boost::asio::ip::make_address("203.0.113.5"), 7000));
  EXPECT_FALSE(r.backward_chain || r.auth_username || r.auth_password || r.tls);
  EXPECT_EQ(r.reconnect_initial_ms, 1000u);
  EXPECT_EQ(r.reconnect_max_ms, 30000u);
  EXPECT_EQ(r.heartbeat_interval_ms, 60000u);
  EXPECT_EQ(r.parallel_connections, 1u);
  EXPECT_EQ(r.default_target_host, "127.0.0.1");
  EXPECT_EQ(r.default_target_port, 8080);
  EXPECT_FALSE(r.vexo_compat);
  EXPECT_EQ(r.reserved_timeout_ms, 5000u);
}

// A listener's name may stand for the target, which the service resolves once it is bound.
TEST(CompileReverseClient, TargetListener) {
  // The listener is defined in the same document because the name must match an existing one; an
  // unknown name is an error, as the error table below shows.
  auto c = compile_text(kLocalListener + reverse_client("default_target_listener = \"local\"\n", false));
  ASSERT_TRUE(c) << c.error();
  const auto& r = c->reverse_clients[0];
  EXPECT_EQ(r.default_target_listener, "local");
  // Host and port keep their empty and zero values here. Code that uses the record has to look at
  // default_target_listener before it relies on them.
  EXPECT_EQ(r.default_target_host, "");
  EXPECT_EQ(r.default_target_port, 0);
}

// Unusual values go through as written: a reconnect maximum of 1000 ms below the initial 2000 ms,
// a heartbeat of 0 and zero parallel connections are neither rejected nor adjusted. A user name
// without a password is also accepted here, although a reverse server refuses that.
TEST(CompileReverseClient, Values) {
  auto c = compile_text(reverse_client("server_uri = \"socks5://127.0.0.1:1080\"\nauth_username = \"u\"\n"
                                       "reconnect_initial = \"2s\"\nreconnect_max = \"1s\"\nheartbeat_interval = \"0s\"\n"
                                       "parallel_connections = 0\nvexo_compat = true\n"));
  ASSERT_TRUE(c) << c.error();
  const auto& r = c->reverse_clients[0];
  // The single proxy URI in server_uri becomes a chain of hops, so one URI must give exactly one
  // hop.
  ASSERT_TRUE(r.backward_chain);
  EXPECT_EQ(r.backward_chain->hops.size(), 1u);
  EXPECT_EQ(r.auth_username, "u");
  EXPECT_FALSE(r.auth_password);
  EXPECT_EQ(r.reconnect_initial_ms, 2000u);
  EXPECT_EQ(r.reconnect_max_ms, 1000u);
  EXPECT_EQ(r.heartbeat_interval_ms, 0u);
  EXPECT_EQ(r.parallel_connections, 0u);
  EXPECT_TRUE(r.vexo_compat);
}

// Several cases break two rules to fix their order. A host name in server_addr is reported even
// though the target is missing too; vexo_compat is reported ahead of the empty server_name; and a
// client certificate without its key is reported before the nonexistent file is opened. Half a
// target gives the same message as none. Durations need a unit and a whole number, so both \"5\"
// and \"1.5s\" fail.
TEST(CompileReverseClient, Errors) {
  const auto env = env_of({{"EMPTY", ""}});
  expect_errors(
      {
          {reverse_client("", false),
           "configuration error at reverse_clients[0]: reverse client requires default_target_host and default_target_port"},
          {reverse_client("default_target_host = \"h\"\n", false),
           "configuration error at reverse_clients[0]: reverse client requires default_target_host and default_target_port"},
          {reverse_client("default_target_port = 1\n", false),
           "configuration error at reverse_clients[0]: reverse client requires default_target_host and default_target_port"},
          {reverse_client("default_target_listener = \"nowhere\"\n", false),
           "configuration error at reverse_clients[0].default_target_listener: no listener named 'nowhere'"},
          {kLocalListener + reverse_client("default_target_listener = \"local\"\n"),
           "configuration error at reverse_clients[0]: reverse client default_target_listener excludes "
           "default_target_host and default_target_port"},
          {"[[reverse_clients]]\nid = \"c\"\nserver_addr = \"tunnel.example:7000\"\n",
           "configuration error at reverse_clients[0].server_addr: invalid socket address: tunnel.example:7000"},
          {reverse_client("server_uri = \"nonsense\"\n"),
           "configuration error at reverse_clients[0].server_uri: invalid backward chain: " +
               uri::parse_chain("nonsense").error().to_string()},
          {reverse_client("auth_password_env = \"UNSET\"\n"),
           "configuration error at reverse_clients[0]: environment variable 'UNSET' not set (referenced by "
           "auth_password_env)"},
          {reverse_client("auth_username = \"u\"\nauth_password_env = \"EMPTY\"\n"),
           "configuration error at reverse_clients[0]: reverse client auth password must not be empty"},
          {reverse_client("reconnect_initial = \"5x\"\n"),
           "configuration error at reverse_clients[0].reconnect_initial: configuration error at duration: unknown "
           "duration unit: x"},
          {reverse_client("reconnect_max = \"5\"\n"),
           "configuration error at reverse_clients[0].reconnect_max: configuration error at duration: missing unit in "
           "duration: 5"},
          {reverse_client("heartbeat_interval = \"1.5s\"\n"),
           "configuration error at reverse_clients[0].heartbeat_interval: configuration error at duration: invalid "
           "duration value: 1.5"},
          {reverse_client("vexo_compat = true\n[reverse_clients.tls]\nserver_name = \"\"\n"),
           "configuration error at reverse_clients[0].tls: reverse TLS is not supported with vexo_compat (wire must "
           "remain byte-compatible plaintext)"},
          {reverse_client("[reverse_clients.tls]\nserver_name = \"\"\n"),
           "configuration error at reverse_clients[0].tls.server_name: reverse client TLS requires a server_name for "
           "SNI/verification"},
          {reverse_client("[reverse_clients.tls]\nserver_name = \"bad name\"\n"),
           "configuration error at reverse_clients[0].tls.server_name: invalid server_name 'bad name'"},
          {reverse_client("[reverse_clients.tls]\nserver_name = \"h\"\nclient_cert = \"/nonexistent\"\n"),
           "configuration error at reverse_clients[0].tls: reverse client mTLS requires both client_cert and client_key"},
          // Positions count among the clients only.
          {reverse_client("") + "[[reverse_servers]]\nid = \"r\"\ncontrol_bind = \"127.0.0.1:1\"\nexternal_bind = "
                                "\"127.0.0.1:2\"\n" + reverse_client("", false),
           "configuration error at reverse_clients[1]: reverse client requires default_target_host and default_target_port"},
      },
      env);
}

std::string client_tls(const std::string& table) { return reverse_client("[reverse_clients.tls]\n" + table); }

// Walks through the client's TLS table: accepted and rejected server names, the optional CA and
// client pair, then the file and PEM errors. Client material is optional, but the certificate and
// key must come together.
TEST_F(TlsMaterial, ReverseClientTls) {
  // Accepted names include a fully qualified one with a trailing dot, an underscore in a label,
  // and IPv4 and IPv6 literals. The IPv6 literal is written without brackets; the bracketed form
  // is among the rejected names below.
  for (const std::string name : {"tunnel.example", "tunnel.example.", "203.0.113.5", "::1", "under_score.example"}) {
    auto c = compile_text(client_tls("server_name = \"" + name + "\"\n"));
    ASSERT_TRUE(c) << name << ": " << c.error();
    // Comparing the whole record shows that the name is stored exactly as written, trailing dot
    // included, and that the CA, client certificate and client key all stay absent.
    EXPECT_EQ(c->reverse_clients[0].tls, (ReverseClientTlsSpec{name, std::nullopt, std::nullopt, std::nullopt}));
  }
  // The self-signed server certificate serves as the CA here, and the second pair is the client's
  // identity, so a mix-up between the three files would show in the comparisons.
  auto full = compile_text(client_tls("server_name = \"server.test\"\nca = \"" + cert + "\"\nclient_cert = \"" +
                                      client_cert + "\"\nclient_key = \"" + client_key + "\"\n"));
  ASSERT_TRUE(full) << full.error();
  const auto& tls = *full->reverse_clients[0].tls;
  EXPECT_EQ(tls.ca_pem, pem().cert);
  EXPECT_EQ(tls.client_cert_pem, other().cert);
  ASSERT_TRUE(tls.client_key_pem);
  EXPECT_EQ(tls.client_key_pem->expose(), other().key);

  for (const std::string name : {"bad name", "a..b", "-a.example", "a-.example", "1.2.3.256", "[::1]", "."}) {
    EXPECT_EQ(compile_error(client_tls("server_name = \"" + name + "\"\n")),
              "configuration error at reverse_clients[0].tls.server_name: invalid server_name '" + name + "'");
  }
  // An unreadable file is blamed on its own field. Of the content errors, a bad CA names tls.ca,
  // while a bad client key names the whole tls table. In the last case a certificate stands where
  // the key belongs, so the parser finds no key in it.
  expect_errors({
      {client_tls("server_name = \"h\"\nca = \"" + missing + "\"\n"),
       "configuration error at reverse_clients[0].tls.ca: failed to read CA file: " + kNoSuchFile},
      {client_tls("server_name = \"h\"\nclient_cert = \"" + missing + "\"\nclient_key = \"" + client_key + "\"\n"),
       "configuration error at reverse_clients[0].tls.client_cert: failed to read client cert file: " + kNoSuchFile},
      {client_tls("server_name = \"h\"\nclient_cert = \"" + client_cert + "\"\nclient_key = \"" + missing + "\"\n"),
       "configuration error at reverse_clients[0].tls.client_key: failed to read client key file: " + kNoSuchFile},
      {client_tls("server_name = \"h\"\nca = \"" + empty + "\"\n"),
       "configuration error at reverse_clients[0].tls.ca: invalid CA PEM: PEM parsing error: no certificates found in "
       "PEM root material"},
      {client_tls("server_name = \"h\"\nclient_cert = \"" + client_cert + "\"\nclient_key = \"" + client_cert + "\"\n"),
       "configuration error at reverse_clients[0].tls: invalid TLS config: PEM parsing error: no items found"},
  });
  // A key that does not belong to the certificate is refused when the configuration is built.
  const auto mismatch = compile_error(
      client_tls("server_name = \"h\"\nclient_cert = \"" + client_cert + "\"\nclient_key = \"" + key + "\"\n"));
  // Only the beginning is compared, because the rest of the message describes the underlying
  // handshake library's failure and is not pinned by this test.
  EXPECT_TRUE(mismatch.starts_with("configuration error at reverse_clients[0].tls: invalid TLS config: TLS handshake failed: "))
      << mismatch;
}

}  // namespace
}  // namespace oxbrow::config
