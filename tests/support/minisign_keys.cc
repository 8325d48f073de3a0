// Runs the real minisign, so that the program is held to the files the
// maker's tool writes, not to this project's reading of its format.
#include "support/minisign_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {

namespace {

constexpr const char kMinisign[] = "/usr/bin/minisign";

}  // namespace

MinisignKey MakeMinisignKey(const std::string& dir, const std::string& name) {
  MinisignKey key{dir + "/" + name + ".pub", dir + "/" + name + ".key", "", ""};
  std::string output;
  int status =
      RunProgram({kMinisign, "-G", "-W", "-p", key.public_file, "-s", key.secret_file}, &output);
  EXPECT_EQ(status, 0) << output;
  const std::string text = ReadFileBytes(key.public_file);
  const std::string marker = "minisign public key ";
  size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (status != 0 || at == std::string::npos) return {};
  // minisign leaves leading zeros off; the program shows all 16 digits.
  key.id = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  key.printed_id = key.id;
  key.id.insert(0, 16 - std::min<size_t>(16, key.id.size()), '0');
  return key;
}

bool MinisignSign(const MinisignKey& key, const std::string& file, const std::string& comment,
                  bool legacy, const std::string& signature) {
  std::vector<std::string> argv = {kMinisign, "-S", "-s", key.secret_file,
                                   "-m",      file, "-t", comment};
  if (legacy) argv.push_back("-l");
  if (!signature.empty()) {
    argv.push_back("-x");
    argv.push_back(signature);
  }
  std::string output;
  int status = RunProgram(argv, &output);
  EXPECT_EQ(status, 0) << output;
  return status == 0;
}

}  // namespace kavro
