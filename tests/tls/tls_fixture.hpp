/*
 * Runs the openssl program to fill a temporary directory with keys and certificates, and hands
 * them out as PEM text by file name. The first Pki::get() does all the work; later calls in the
 * same process share the result. CAs are made before the certificates they sign.
 */
#pragma once
// Test certificates made with the openssl command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::tls::testing {

// A file that can't be opened yields an empty string, so a mistyped name shows up later as PEM
// text without sections.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA with a server certificate for localhost and 127.0.0.1, and a second CA with a client
// certificate. Keys are PKCS #8 unless named otherwise.
// The files live in a private directory removed when the test process ends.
struct Pki {
  test_support::TempDir dir;

  static const Pki& get() {
    static const Pki pki;
    return pki;
  }

  std::filesystem::path path(const std::string& name) const { return dir.path() / name; }
  std::string pem(const std::string& name) const { return read_file(path(name)); }

 private:
  // ASSERT_EQ needs a function returning void, and a failure leaves only this call; the caller
  // goes on to its next command.
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto done = test_support::run_program(args);
    ASSERT_EQ(done.code, 0) << ::testing::PrintToString(args) << "\n" << done.err;
  }
  static void issue(const std::filesystem::path& d, const std::string& name, const std::string& ca,
                    const std::string& subject, const std::string& ext) {
    // The temporary stream closes at the end of this statement, so the extensions are on disk
    // before openssl reads them.
    std::ofstream(d / (name + ".ext")) << ext;
    const std::string base = (d / name).string();
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out",
             base + ".csr", "-subj", subject});
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", (d / (ca + ".pem")).string(), "-CAkey",
             (d / (ca + ".key")).string(), "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile",
             base + ".ext"});
  }
  Pki() {
    // ASSERT macros can't be used in a constructor, so the failure is recorded and the directory
    // stays empty.
    if (const auto found = test_support::have_program("openssl"); !found) {
      ADD_FAILURE() << found.message();
      return;
    }
    const auto& d = dir.path();
    for (const std::string ca : {"ca", "client_ca", "other_ca"}) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               (d / (ca + ".key")).string(), "-out", (d / (ca + ".pem")).string(), "-subj", "/CN=oxbrow-test-" + ca,
               "-days", "2"});
    }
    // The alternative names must cover the name a client connects with, such as "localhost".
    issue(d, "server", "ca", "/CN=localhost",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    issue(d, "client", "client_ca", "/CN=oxbrow-client",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // Signed by neither "ca" nor "client_ca", so it doesn't chain to the roots the other
    // certificates use.
    issue(d, "stranger", "other_ca", "/CN=oxbrow-stranger",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // The -traditional flag produces the "BEGIN RSA PRIVATE KEY" label that the PKCS #8 test
    // relies on.
    openssl({"genrsa", "-traditional", "-out", (d / "rsa.key").string(), "2048"});
  }
};

}  // namespace oxbrow::tls::testing
