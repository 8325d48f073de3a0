// What the end-to-end tests share beside the fixture: the one report of a
// --json run read off standard output, a file's digest, and whether a test
// may run the program as another user.
#ifndef KAVRO_TESTS_SUPPORT_END_TO_END_H_
#define KAVRO_TESTS_SUPPORT_END_TO_END_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kavro {

/// Standard output of a --json run holds one JSON object and its line end,
/// nothing else; on success |report| is that object.
::testing::AssertionResult OneReport(const std::string& output, nlohmann::json& report);

/// The SHA-256 of the file at |path| in hex, as sha256sum(1) gives it.
std::string Sha256Of(const std::string& path);

/// True where a test may run the program as another user: as root, with
/// setpriv(1) at hand.
bool CanDropPrivileges();

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_END_TO_END_H_
