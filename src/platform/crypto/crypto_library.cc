// Left to itself, OpenSSL reads openssl.cnf at its first use, which could
// load modules from the machine into a program that is meant to carry
// everything it runs.
#include "platform/crypto/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace kavro {

void InitCryptoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

}  // namespace kavro
