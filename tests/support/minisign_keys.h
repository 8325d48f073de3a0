// Keys and signatures made by Debian's minisign, as a firmware maker makes
// them, for the tests of signed packages.
#ifndef KAVRO_TESTS_SUPPORT_MINISIGN_KEYS_H_
#define KAVRO_TESTS_SUPPORT_MINISIGN_KEYS_H_

#include <string>

namespace kavro {

/// A key pair in a test's folder.
struct MinisignKey {
  std::string public_file;  // NAME.pub
  std::string secret_file;  // NAME.key, not encrypted
  std::string id;           // 16 hex digits, leading zeros included
  std::string printed_id;   // as minisign prints it, leading zeros left off
};

/// Makes the key pair NAME.pub and NAME.key in |dir| with `minisign -G -W`.
/// Empty fields (a test failure is recorded) when minisign fails.
MinisignKey MakeMinisignKey(const std::string& dir, const std::string& name);

/// Signs |file| with `minisign -S` and the trusted comment |comment|:
/// |file|.minisig beside it unless |signature| names another file; |legacy|
/// makes the legacy form (-l). False (and a test failure) when minisign fails.
bool MinisignSign(const MinisignKey& key, const std::string& file, const std::string& comment,
                  bool legacy = false, const std::string& signature = "");

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_MINISIGN_KEYS_H_
