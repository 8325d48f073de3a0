// A certificate authority of the test's own, made with the openssl command
// line tool: the server's certificates of every kind a client must refuse,
// and client certificates for a server that asks for one.
#ifndef KAVRO_TESTS_SUPPORT_TEST_CA_H_
#define KAVRO_TESTS_SUPPORT_TEST_CA_H_

#include <string>

namespace kavro {

/// The names the good server certificate is made out to.
inline constexpr const char* kTlsServerName = "kavro-server.test";
/// A name with a wildcard in part of its first label, which names no
/// server: "kavro-lab.modems.test" must not match it.
inline constexpr const char* kTlsWildcardName = "kavro*.modems.test";

class TestCa {
 public:
  /// Makes, in a fresh folder (EC P-256 keys, each with its .crt and .key):
  ///   ca              the trusted CA
  ///   server          by ca, for kTlsServerName, 127.0.0.1 and ::1
  ///   wrong_name      by ca, for another-server.test only
  ///   expired         by ca, for the server's names, valid in 2020 only
  ///   cn_only         by ca, kTlsServerName as its common name alone, with
  ///                   no subject alternative name
  ///   wildcard        by ca, for kTlsWildcardName only
  ///   stranger_server by an unknown CA, for the server's names
  ///   client          by ca, common name "kavro"
  ///   stranger_client self-signed, common name "kavro"
  /// and authdir/kavro/allowed_certs, hashed, with ca's certificate: the
  /// folder ser2net's clientauth checks a client "kavro" against. Throws
  /// std::runtime_error, with openssl's output, when a step fails.
  TestCa();
  /// Removes the folder.
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string AuthDir() const { return dir_ + "/authdir"; }

 private:
  std::string dir_;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_TEST_CA_H_
