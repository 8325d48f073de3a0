/*
 * Composes one shell script from small string-building helpers and runs it with sh inside a
 * temporary folder, which then holds the keys and certificates the accessors point to. The
 * constructor makes the folder, writes the configuration that openssl ca reads, and runs the
 * script. The steps depend on their order: a CA must exist before it signs, and the certificates
 * made through openssl ca draw on one index and one serial file. A step that fails stops the chain
 * and surfaces as an exception carrying the log.
 */
#include "support/test_ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavro {
namespace {

// Runs |script| in |dir| with sh; throws with its output when it fails.
void Run(const std::string& dir, const std::string& script) {
  // The braces gather the output of the whole script into one log. The folder's path stands
  // between single quotes, so it must not contain one.
  const std::string log = dir + "/openssl.log";
  const std::string command = "cd '" + dir + "' && { " + script + "; } >'" + log + "' 2>&1";
  // The script's steps are joined with &&, so the first failure ends it and the log closes with
  // that step's output.
  if (std::system(command.c_str()) != 0) {
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    throw std::runtime_error(
        "making the test CA failed (scripts/deps installs openssl and "
        "gensio-bin):\n" +
        script + "\n" + text.str());
  }
}

}  // namespace

TestCa::TestCa() {
  // mkdtemp writes the folder's real name over the X's in this buffer, so it has to be a string
  // that can be changed.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-ca-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
  }
  dir_ = pattern;
  const std::string server_names =
      std::string("subjectAltName=DNS:") + kTlsServerName + ",IP:127.0.0.1,IP:::1";
  // A key and a request; |name| signed by |ca| with |extension| and |dates|
  // (openssl ca's -startdate and -enddate), or self-signed without a CA.
  auto request = [](const std::string& name, const std::string& subject) {
    // -nodes leaves the key without a passphrase; otherwise openssl would stop to ask for one.
    return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
           ".key -out " + name + ".csr -subj '" + subject + "'";
  };
  auto sign = [](const std::string& name, const std::string& ca, const std::string& extension,
                 const std::string& dates) {
    // The doubled backslash lets printf, not the C++ compiler, make the newline. -batch signs
    // without asking for confirmation.
    return "printf '%s\\n' '" + extension + "' >" + name +
           ".ext && openssl ca -batch -config ca.cnf -cert " + ca + ".crt -keyfile " + ca +
           ".key -in " + name + ".csr -out " + name + ".crt -extfile " + name + ".ext " + dates;
  };
  auto self_signed = [](const std::string& name, const std::string& subject,
                        const std::string& extra) {
    return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
           ".key -out " + name + ".crt -days 2 -subj '" + subject + "' " + extra;
  };
  const std::string days = "-days 2";
  {
    std::ofstream config(dir_ + "/ca.cnf");
    // The names are relative and resolve because Run changes into the folder. Without
    // unique_subject = no, openssl ca would refuse "expired", whose subject equals that of
    // "server".
    config << "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = issued\n"
              "serial = serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
              "[any]\ncommonName = supplied\n";
  }
  // The empty index and the first serial number must be there before the first signing. Both CAs
  // count on in the same file: server gets 01, wrong_name 02, and so on to client with 07.
  Run(dir_,
      "mkdir issued && : >index.txt && echo 01 >serial && " +
          self_signed("ca", "/CN=Kavro Test CA", "-addext basicConstraints=critical,CA:TRUE") +
          " && " +
          self_signed("stranger_ca", "/CN=Stranger CA",
                      "-addext basicConstraints=critical,CA:TRUE") +
          " && " + request("server", "/CN=" + std::string(kTlsServerName)) + " && " +
          sign("server", "ca", server_names, days) + " && " +
          request("wrong_name", "/CN=another-server.test") + " && " +
          sign("wrong_name", "ca", "subjectAltName=DNS:another-server.test", days) + " && " +
          request("expired", "/CN=" + std::string(kTlsServerName)) + " && " +
          sign("expired", "ca", server_names,
               "-startdate 20200101000000Z -enddate 20200102000000Z") +
          " && " + request("cn_only", "/CN=" + std::string(kTlsServerName)) + " && " +
          sign("cn_only", "ca", "basicConstraints=CA:FALSE", days) + " && " +
          request("wildcard", "/CN=kavro wildcard") + " && " +
          sign("wildcard", "ca", std::string("subjectAltName=DNS:") + kTlsWildcardName, days) +
          " && " + request("stranger_server", "/CN=" + std::string(kTlsServerName)) + " && " +
          sign("stranger_server", "stranger_ca", server_names, days) + " && " +
          request("client", "/CN=kavro") + " && " +
          sign("client", "ca", "extendedKeyUsage=clientAuth", days) + " && " +
          self_signed("stranger_client", "/CN=kavro", "") +
          " && chmod 600 *.key && mkdir -p authdir/kavro/allowed_certs && "
          "cp ca.crt authdir/kavro/allowed_certs/ && "
          "gtlssh-keygen rehash authdir/kavro/allowed_certs");
}

TestCa::~TestCa() {
  // With an error code to fill, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kavro
