#pragma once
// Test certificates made with the openssl command and small helpers to run openssl peers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace oxbrow::tls::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// A CA with a server certificate for localhost and 127.0.0.1, and a second CA with a client
// certificate. Keys are PKCS #8 unless named otherwise.
struct Pki {
  std::filesystem::path dir;

  static const Pki& get() {
    static const Pki pki = make();
    return pki;
  }

  std::filesystem::path path(const std::string& name) const { return dir / name; }
  std::string pem(const std::string& name) const { return read_file(dir / name); }

 private:
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  static void issue(const std::filesystem::path& d, const std::string& name, const std::string& ca,
                    const std::string& subject, const std::string& ext) {
    std::ofstream(d / (name + ".ext")) << ext;
    const std::string base = (d / name).string();
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base + ".key -out " + base +
        ".csr -subj " + subject);
    run("openssl x509 -req -in " + base + ".csr -CA " + (d / (ca + ".pem")).string() + " -CAkey " +
        (d / (ca + ".key")).string() + " -CAcreateserial -out " + base + ".pem -days 2 -extfile " + base + ".ext");
  }
  static Pki make() {
    Pki pki;
    if (!have_openssl()) {
      ADD_FAILURE() << "the openssl command is required for the TLS tests";
      return pki;
    }
    char tmpl[] = "/tmp/oxbrow-tls-XXXXXX";
    pki.dir = ::mkdtemp(tmpl);
    const auto& d = pki.dir;
    for (const std::string ca : {"ca", "client_ca", "other_ca"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + (d / (ca + ".key")).string() +
          " -out " + (d / (ca + ".pem")).string() + " -subj /CN=oxbrow-test-" + ca + " -days 2");
    }
    issue(d, "server", "ca", "/CN=localhost",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    issue(d, "client", "client_ca", "/CN=oxbrow-client",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    issue(d, "stranger", "other_ca", "/CN=oxbrow-stranger",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    run("openssl genrsa -traditional -out " + (d / "rsa.key").string() + " 2048");
    return pki;
  }
};

}  // namespace oxbrow::tls::testing
