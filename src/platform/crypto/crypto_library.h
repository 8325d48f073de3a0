// OpenSSL as this program uses it: linked in, set up once, reading nothing
// from the machine it runs on.
#ifndef KAVRO_PLATFORM_CRYPTO_CRYPTO_LIBRARY_H_
#define KAVRO_PLATFORM_CRYPTO_CRYPTO_LIBRARY_H_

namespace kavro {

/// Sets libcrypto and libssl up, once, before their first use: no
/// configuration file is read (OPENSSL_CONF included), no provider or engine
/// module is loaded (the built-in default provider serves), and no clean-up
/// runs at exit. Every user of OpenSSL calls it first; later calls do
/// nothing.
void InitCryptoLibrary();

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CRYPTO_CRYPTO_LIBRARY_H_
