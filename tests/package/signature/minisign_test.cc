/*
 * Checks the parsing of minisign keys and signatures and the verification built on them. Real keys
 * and signatures are made with the helpers in a temporary folder, read back as text and passed
 * through Check, which parses both and verifies either the file's bytes or their hash. Fixed texts
 * cover the refusals of the parser and the printed form of key ids, for which no folder is needed.
 */
#include "package/signature/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/minisign_keys.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

// Signatures that Debian's minisign made, checked over the bytes as the run
// checks them: the file's BLAKE2b-512 for the prehashed form, the file
// itself for the legacy one.
std::string Check(const std::string& signature_text, const std::string& key_text,
                  const std::string& file) {
  // An empty answer means verified. Parse failures get a prefix of their own, so a test can't
  // mistake an unreadable key or signature for one that does not match; if both are unreadable,
  // the signature is named.
  Result<Signature> signature = ParseSignature(signature_text);
  Result<PublicKey> key = ParsePublicKey(key_text);
  if (!signature) return "signature: " + signature.failure().reason;
  if (!key) return "key: " + key.failure().reason;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  if (!signature->prehashed) return VerifySignature(*signature, *key, bytes, file.size());
  Blake2b512 hash;
  // In two pieces, as the copy hands them over.
  hash.Update(bytes, file.size() / 3);
  // The second size is what remains, not another third, so that rounding loses no byte: 70000 / 3
  // gives 23333, and 46667 follow.
  hash.Update(bytes + file.size() / 3, file.size() - file.size() / 3);
  std::array<uint8_t, 64> digest = hash.Finish();
  return VerifySignature(*signature, *key, digest.data(), digest.size());
}

class MinisignFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kavro-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs even when SetUp failed at its assertion; dir_ is empty then, and rm -rf removes nothing.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(MinisignFiles, VerifiesWhatMinisignSignsAndNamesEachFault) {
  const MinisignKey maker = MakeMinisignKey(dir_, "maker");
  const MinisignKey other = MakeMinisignKey(dir_, "other");
  ASSERT_FALSE(other.id.empty());
  std::string file(70000, '\0');
  // A fixed pattern that varies from byte to byte, so that a block taken twice or in the wrong
  // order would change the hash.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path = dir_ + "/package";
  ASSERT_TRUE(WriteFileBytes(path, file));
  const std::string maker_key = ReadFileBytes(maker.public_file);

  // The id minisign prints is the one read from its key.
  Result<PublicKey> key = ParsePublicKey(maker_key);
  ASSERT_TRUE(key) << key.failure().reason;
  EXPECT_EQ(KeyIdText(key->id), maker.id);

  // Both forms must give the same reasons, although the signed bytes differ: the 64-byte digest in
  // one, the whole file in the other.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    ASSERT_TRUE(MinisignSign(maker, path, "KAVRO vimbra 560 Voice V1.20,", legacy));
    const std::string signature = ReadFileBytes(path + ".minisig");
    EXPECT_EQ(ParseSignature(signature)->prehashed, !legacy);
    EXPECT_EQ(ParseSignature(signature)->trusted_comment, "KAVRO vimbra 560 Voice V1.20,");
    EXPECT_EQ(Check(signature, maker_key, file), "");

    // The signature over the file still holds here. Only the second, global signature covers the
    // trusted comment, so this case fails if that one is not checked.
    std::string changed_comment = signature;
    changed_comment.replace(changed_comment.find("V1.20"), 5, "V1.21");
    struct Case {
      const char* name;
      std::string signature, key, file;
      // Compared whole, not as a part. The changed byte keeps the file's length and the added one
      // keeps its beginning, and for another key the ids differ, which lets the reason name both.
      std::string reason;
    } cases[] = {
        {"a byte of the file", signature, maker_key,
         std::string(file).replace(35000, 1, 1, static_cast<char>(file[35000] ^ 1)),
         "the file does not match its signature"},
        {"a byte more", signature, maker_key, file + "x", "the file does not match its signature"},
        {"the trusted comment", changed_comment, maker_key, file,
         "the trusted comment does not match its signature"},
        {"another key", signature, ReadFileBytes(other.public_file), file,
         "it was made with key " + maker.id + ", not with key " + other.id},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Check(c.signature, c.key, c.file), c.reason);
    }
  }
}

TEST(MinisignSignature, RefusesFilesThatAreNoSignature) {
  const std::string good =
      "untrusted comment: signature from minisign secret key\n"
      "RURbwPMKYYxEfSL5+3IiwUh9Vdid//CoeGPJwJCoImul+dC3FAmnC4RcRy5ab/"
      "k5WcZTH1SJ9QahBVIgmyupB7oXvm4ln9MjWgg=\n"
      "trusted comment: KAVRO vimbra 560 Voice V1.20,\n"
      "HGr4as2MpxMDi4YrCFTY5cI+kGwPdsxgmyIIloH2Ru3Mn9+PIxrybqEiJ5T1c8R7L2ce+mO82uJvO8I+E+ybBw==\n";
  ASSERT_TRUE(ParseSignature(good).ok());
  EXPECT_EQ(KeyIdText(ParseSignature(good)->key_id), "7D448C610AF3C05B");
  auto with_line = [&](int index, const std::string& text) {
    std::string changed;
    size_t at = 0;
    for (int line = 0; line < 4; ++line) {
      size_t end = good.find('\n', at);
      changed += (line == index ? text : good.substr(at, end - at)) + "\n";
      at = end + 1;
    }
    return changed;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "empty"},
      {"cut", good.substr(0, good.find("trusted comment: K")), "cut short after 2 of its 4 lines"},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\x01",
       "line 1 is not an \"untrusted comment: \" line"},
      {"a NUL", with_line(2, std::string("trusted comment: a\0b", 20)), "not text"},
      {"not base64", with_line(1, "RURbwPMK*YYxEf"), "line 2 is not base64"},
      {"base64 a decoder would bend",
       with_line(3,
                 "HGr4as2MpxMDi4YrCFTY5cI+kGwPdsxgmyIIloH2Ru3Mn9+PIxrybqEiJ5T1c8R7L2ce+mO82uJvO8I+"
                 "E+ybBx=="),
       "line 4 is not base64"},
      {"short signature", with_line(1, "RURbwPMKYYxE"),
       "line 2 is not a signature (9 bytes, not 74)"},
      {"another algorithm",
       with_line(1,
                 "QkRbwPMKYYxEfSL5+3IiwUh9Vdid//CoeGPJwJCoImul+dC3FAmnC4RcRy5ab/"
                 "k5WcZTH1SJ9QahBVIgmyupB7oXvm4ln9MjWgg="),
       "neither ED nor Ed"},
      {"no trusted comment", with_line(2, "comment: x"),
       "line 3 is not a \"trusted comment: \" line"},
      {"a line more", good + "more\n", "line 5 follows the global signature"},
      {"too long", good + std::string(kMaxSignatureFileSize, '\n'), "longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Signature> parsed = ParseSignature(c.text);
    EXPECT_FALSE(parsed.ok());
    EXPECT_NE(parsed.failure().reason.find(c.error), std::string::npos) << parsed.failure().reason;
  }
  // CR LF line ends, as an editor on another system may leave them, read the same.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_TRUE(ParseSignature(crlf).ok());
  // The carriage return must not end up in the comment, which is signed and shown without it.
  EXPECT_EQ(ParseSignature(crlf)->trusted_comment, "KAVRO vimbra 560 Voice V1.20,");
}

TEST(MinisignKeyId, ReadsTheIdAsMinisignPrintsIt) {
  // The id is stored lowest byte first and printed highest first, so the last pair of digits, 5b,
  // becomes byte 0. Lower case is read as well, but printing gives upper case.
  std::optional<KeyId> id = ParseKeyIdText("7d448c610af3c05b");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x5B);
  EXPECT_EQ((*id)[7], 0x7D);
  EXPECT_EQ(KeyIdText(*id), "7D448C610AF3C05B");
  // minisign prints an id without its leading zeros.
  EXPECT_EQ(KeyIdText(*ParseKeyIdText("71077EFA095E015")), "071077EFA095E015");
  // In turn: 17 digits, a letter beyond F, nothing at all, and a sign, which a general number
  // parser would accept.
  for (const char* bad : {"7D448C610AF3C05BB", "7D448C610AF3C05G", "", "-1"}) {
    EXPECT_FALSE(ParseKeyIdText(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavro
