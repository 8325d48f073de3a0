/*
 * Runs the modem identification against a scripted modem and compares the whole screen, the bytes
 * sent, the pauses and the outcome. Each table row gets a fresh FakePlatform, is put into the
 * state that a successful search leaves, and scripts the answer to the command and the keys.
 * RunToEnd then gives the number the run ended with, or nothing when the upload was accepted and
 * the run may go on. A second table covers unattended runs with older and newer packages, and a
 * third the cutting of the version text on its own.
 */
#include "modem/identify_modem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/fake_platform.h"
#include "modem/modem_port.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

// The description as the header holds it: 39 bytes, NUL after the text.
std::string Description(const std::string& text) {
  // The default text has 29 characters, so 10 NULs follow it. A text longer than 39 would be cut,
  // and a row's version with it.
  std::string description = text;
  description.resize(39, '\0');
  return description;
}

// One run of the identification: what the modem says, what the user types, and what must come of
// it. Members left out of a row keep the defaults given here.
struct IdentifyCase {
  const char* name;
  std::string answer;  // the modem's answer to "ATI3"
  bool force = false;  // --force, or "/O" on the command line
  std::string keys = {};
  std::string ahead = {};  // typed during the search and the identification
  // Empty: the upload was accepted and the run goes on. Otherwise the number that the run ends
  // with.
  std::optional<int> outcome;
  std::string screen;           // after the heading line
  // Left empty, it is not compared at all; it does not stand for an empty buffer.
  std::string model_text = {};  // the answer buffer left behind
  // The comma ends the version: the question shows "1.20" without it.
  std::string description = "KAVRO vimbra 560 Voice V1.20,";
};

// The modem's echo of the command. At the very start of an answer it leaves no trace on the
// expected screens; after another character, as in "xATI3", it stays and spoils the model.
const char kEcho[] = "ATI3\r";
const char kQuestionTail[] =
    "This program will upgrade your Modem firmware to version : 1.20\n"
    "Do you wish to upload Modem firmware  ? (Y/N) \n";

// The question for versions that can be ordered. Its wording is the same for an older, a newer
// and, with force, an equal modem version, so the screen alone does not tell these apart.
std::string Question(const std::string& present) {
  return "Present Modem firmware version is : " + present + "\n" + kQuestionTail;
}

// The question where a version does not read as numbers.
std::string UnorderedQuestion(const std::string& present) {
  // The extra line stands between the package's version and the question. The argument is the
  // version as shown, after cutting and escaping: "1.20 beta" is cut to the six characters "1.20
  // b" and shown as "1.20b", and "1.1", ESC, "[2J" is cut after the 2 and shown as "1.1^[[2".
  return "Present Modem firmware version is : " + present + "\n" +
         "This program will upgrade your Modem firmware to version : 1.20\n" +
         kVersionsUnorderedLine + "\n" + "Do you wish to upload Modem firmware  ? (Y/N) \n";
}

// The rows follow the order of the checks. A model that does not match ends the run first, then an
// equal version ends it unless forced, and what is left asks the question, where "a" and ESC are
// passed over until a Y or N comes.
TEST(IdentifyModem, ChecksTheModelComparesVersionsAndAsks) {
  const std::string kOlder = std::string(kEcho) + "\r\nKAVRO vimbra 560 Voice V1.10\r\n\r\nOK\r\n";
  // The same version as in the default description, so the force flag alone decides whether the
  // question is asked.
  const std::string kSame = std::string(kEcho) + "\r\nKAVRO vimbra 560 Voice V1.20\r\n\r\nOK\r\n";
  // The answer up to the V before its version must occur in the description; the V inside "KAVRO"
  // does not end it. So "e V" passes, being part of "Voice V", while "KAVRO vimbra 336 Voice V"
  // fails. A bare "V" occurs there too, yet is refused because no model stands before it, and a
  // small "v" is not accepted as the mark.
  const IdentifyCase kCases[] = {
      {.name = "older version, yes after ignored keys",
       .answer = kOlder,
       .keys = "a\x1bY",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.10\n" + Question("1.10"),
       .model_text = "KAVRO vimbra 560 Voice V"},
      // A Y typed while the modem was being identified must not answer the
      // upload question.
      {.name = "older version, a Y typed ahead, then no",
       .answer = kOlder,
       .keys = "n",
       .ahead = "Y",
       .outcome = kOutcomeNotSelected,
       .screen = "KAVRO vimbra 560 Voice V1.10\n" + Question("1.10") +
                 "There was not selected any firmware.\n"},
      // A modem slow to answer the speed probe answers its last try late:
      // that "OK" is no answer to "ATI3".
      {.name = "the probe's late OK before the answer",
       .answer = "\r\nOK\r\n" + kOlder,
       .keys = "y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.10\n" + Question("1.10"),
       .model_text = "KAVRO vimbra 560 Voice V"},
      {.name = "older version, no",
       .answer = kOlder,
       .keys = "n",
       .outcome = kOutcomeNotSelected,
       .screen = "KAVRO vimbra 560 Voice V1.10\n" + Question("1.10") +
                 "There was not selected any firmware.\n"},
      {.name = "newer version, yes",
       .answer = "KAVRO vimbra 560 Voice V1.30\r\nOK\r\n",
       .keys = "y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.30\n" + Question("1.30")},
      {.name = "same version",
       .answer = kSame,
       .outcome = kOutcomeAlreadyUpgraded,
       .screen = "KAVRO vimbra 560 Voice V1.20\nThe Modem is already upgraded.\n"},
      {.name = "same version, forced, no",
       .answer = kSame,
       .force = true,
       .keys = "N",
       .outcome = kOutcomeNotSelected,
       .screen = "KAVRO vimbra 560 Voice V1.20\n" + Question("1.20") +
                 "There was not selected any firmware.\n"},
      {.name = "same version, forced, yes",
       .answer = kSame,
       .force = true,
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.20\n" + Question("1.20")},
      {.name = "another model",
       .answer = "KAVRO vimbra 336 Voice V1.10\r\nOK\r\n",
       .outcome = kOutcomeModemMismatch,
       .screen = "KAVRO vimbra 336 Voice V1.10\nThe modem does not match this upgrade.\n"},
      {.name = "no answer",
       .answer = "",
       .outcome = kOutcomeModemMismatch,
       .screen = "\nThe modem does not match this upgrade.\n"},
      {.name = "answer without a V",
       .answer = "kavro vimbra 560 voice v1.10\r\nOK\r\n",
       .outcome = kOutcomeModemMismatch,
       .screen = "kavro vimbra 560 voice v1.10\nThe modem does not match this upgrade.\n"},
      {.name = "a version without a model",
       .answer = "V1.10\r\nOK\r\n",
       .outcome = kOutcomeModemMismatch,
       .screen = "V1.10\nThe modem does not match this upgrade.\n"},
      {.name = "only blanks before the version",
       .answer = "  V1.10\r\nOK\r\n",
       .outcome = kOutcomeModemMismatch,
       .screen = "  V1.10\nThe modem does not match this upgrade.\n"},
      {.name = "a model of one letter is still a model",
       .answer = "e V1.10\r\nOK\r\n",
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "e V1.10\n" + Question("1.10"),
       .model_text = "e V"},
      {.name = "echo after another character stays",
       .answer = "x" + kOlder,
       .outcome = kOutcomeModemMismatch,
       .screen = "xATI3KAVRO vimbra 560 Voice V1.10\nThe modem does not match this upgrade.\n"},
      {.name = "no OK within the time",
       .answer = "KAVRO vimbra 560 Voice V1.10\r\n",
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.10\n" + Question("1.10")},
      {.name = "no dot: empty present version",
       .answer = "KAVRO vimbra 560 Voice V\r\nOK\r\n",
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V\n" + UnorderedQuestion("")},
      {.name = "trailing text makes the versions differ",
       .answer = "KAVRO vimbra 560 Voice V1.20 beta\r\nOK\r\n",
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.20 beta\n" + UnorderedQuestion("1.20b")},
      {.name = "control characters are shown, not sent to the terminal",
       .answer = "KAVRO vimbra 560 Voice V1.1\x1b[2J\r\nOK\r\n",
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.1^[[2J\n" + UnorderedQuestion("1.1^[[2")},
      {.name = "control characters in the package's version are shown too",
       .answer = kOlder,
       .keys = "Y",
       .outcome = std::nullopt,
       .screen = "KAVRO vimbra 560 Voice V1.10\n"
                 "Present Modem firmware version is : 1.10\n"
                 "This program will upgrade your Modem firmware to version : 1.2^[\n" +
                 std::string(kVersionsUnorderedLine) + "\n" +
                 "Do you wish to upload Modem firmware  ? (Y/N) \n",
       .description = "KAVRO vimbra 560 Voice V1.2\x1b,"},
  };
  for (const IdentifyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // New for each row, because the transcript, the sent bytes and the pauses are compared whole
    // and would otherwise pile up.
    FakePlatform fp;
    Upgrade& u = fp.upgrade;
    InstallExitRoutine(fp.platform, u, fp.images);
    u.Package.PackageDescription = Description(c.description);
    u.Options.force = c.force;
    OpenModemPort(fp.serial, fp.exits, u, 38400);
    // The port is open and the modem counts as found, as after a search; the search itself is not
    // run here.
    u.ModemFound = true;
    // A value the run cannot give: if no command ever arrives, it stays 99 and the check against 1
    // below fails.
    size_t pauses_before_command = 99;
    fp.serial.lines[0].on_command = [&](FakePort& port, const std::string& command) {
      pauses_before_command = fp.clock.pauses.size();
      // The heading stood on the screen before the modem heard the command.
      EXPECT_EQ(fp.console.flushed, "2 Identifying modem on COM1\n");
      // The answer is due 60 ms after the CR, so the identification has to wait for it. Any other
      // command gets silence.
      if (command == "ATI3") port.Deliver(c.answer, 60);
    };
    // Left over from the probe: the flush before "ATI3" drops it.
    static_cast<FakePort&>(*u.ModemPort).Deliver("OK\r\n");
    fp.console.Type(c.keys);
    // In the row that uses both, this is the Y and the keys hold the n. Taking the Y as the answer
    // would accept the upload instead of ending with kOutcomeNotSelected.
    fp.console.TypeAhead(c.ahead);

    EXPECT_EQ(fp.RunToEnd([&] { IdentifyModem(fp.modem, u, fp.answers); }), c.outcome);
    EXPECT_EQ(fp.console.transcript, "2 Identifying modem on COM1\n" + c.screen);
    // Everything sent is compared, so a second command or a repeated question to the modem fails
    // the row.
    EXPECT_EQ(fp.serial.lines[0].sent, "ATI3\r");
    // One pause of 500 in the whole run; the next check shows that it came before the command, not
    // after it.
    EXPECT_EQ(fp.clock.pauses, std::vector<uint32_t>{500});
    EXPECT_EQ(pauses_before_command, 1u);
    // Accepted exactly when the run did not end, so neither a refusal nor a mismatch may leave the
    // flag set.
    EXPECT_EQ(u.UpgradeAccepted, !c.outcome.has_value());
    if (!c.model_text.empty()) {
      EXPECT_EQ(fp.answers.text(), c.model_text);
    }
  }
}

// An older package is refused with --yes and with --check, and --force does not lift that;
// --allow-older does. Without these options the question is put to the user, and a Y is enough.
TEST(IdentifyModem, AnUnattendedRunUploadsNoOlderPackageUnlessAllowed) {
  const struct {
    const char* name;
    const char* modem;    // the version after the modem's V
    const char* package;  // the version in the description
    UpgradeOptions options;
    std::string keys = {};
    std::optional<int> outcome;
    // What the package is beside the modem's version, compared as numbers: 1.10 is newer than 1.9
    // because 10 is more than 9, though as text it sorts earlier. Likewise 9.90 is older than
    // 10.20, while the cut forms 9.90 and 0.20 would say the opposite. It is empty when a version
    // such as "1.30b" does not read as numbers.
    const char* package_is;
  } kCases[] = {
      {"older with --yes", "1.30", "1.20", {.yes = true}, {}, kOutcomeOlderPackage, "older"},
      {"older with --check", "1.30", "1.20", {.check = true}, {}, kOutcomeOlderPackage, "older"},
      {"older with --yes --force",
       "1.30",
       "1.20",
       {.yes = true, .force = true},
       {},
       kOutcomeOlderPackage,
       "older"},
      {"older with --allow-older",
       "1.30",
       "1.20",
       {.yes = true, .allow_older = true},
       {},
       std::nullopt,
       "older"},
      {"older at the keyboard: the user decides", "1.30", "1.20", {}, "y", std::nullopt, "older"},
      // The identification's own reading says 0.20 and 9.90: they differ.
      {"older by the whole version",
       "10.20",
       "9.90",
       {.yes = true},
       {},
       kOutcomeOlderPackage,
       "older"},
      {"newer as numbers, older as text", "1.9", "1.10", {.yes = true}, {}, std::nullopt, "newer"},
      {"newer with --check", "1.10", "1.20", {.check = true}, {}, kOutcomeSuccess, "newer"},
      {"not numbers: never refused", "1.30b", "1.20", {.yes = true}, {}, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fp;
    Upgrade& u = fp.upgrade;
    InstallExitRoutine(fp.platform, u, fp.images);
    u.Package.PackageDescription =
        Description(std::string("KAVRO vimbra 560 Voice V") + c.package + ",");
    u.Options = c.options;
    OpenModemPort(fp.serial, fp.exits, u, 38400);
    u.ModemFound = true;
    const std::string answer = std::string("KAVRO vimbra 560 Voice V") + c.modem;
    // Answers whatever command comes, without an echo, since this table is about the versions
    // alone.
    fp.serial.lines[0].on_command = [&](FakePort& port, const std::string&) {
      port.Deliver(answer + "\r\nOK\r\n", 60);
    };
    fp.console.Type(c.keys);

    EXPECT_EQ(fp.RunToEnd([&] { IdentifyModem(fp.modem, u, fp.answers); }), c.outcome);
    // The facts keep the whole version: "10.20" here, where ModemVersionText would give "0.20".
    EXPECT_EQ(u.Facts.modem_version_before, c.modem);
    EXPECT_EQ(u.Facts.package_version, c.package);
    EXPECT_EQ(u.Facts.package_is, c.package_is);
    const std::string& screen = fp.console.transcript;
    // Both versions stand on the screen above the refusal's line.
    EXPECT_NE(screen.find("This program will upgrade your Modem firmware to version : "),
              std::string::npos);
    // The refusal's text must appear in the refused rows and be absent from the others. An empty
    // outcome compares unequal to any number, so accepted rows expect no such text.
    EXPECT_EQ(screen.find(kOutcomeOlderPackage.screen) != std::string::npos,
              c.outcome == kOutcomeOlderPackage.number);
    // The warning about unordered versions goes with an empty package_is and with nothing else.
    EXPECT_EQ(screen.find(kVersionsUnorderedLine) != std::string::npos, *c.package_is == '\0');
  }
}

// In "KAVRO V12.3456789" the character before the dot is the 2, so the six characters are "2.3456"
// and the 1 is lost. With nothing before the dot the text starts at the dot itself, and without a
// dot it is empty.
TEST(ModemVersionText, TakesSixCharactersFromTheDigitBeforeTheDot) {
  const struct {
    const char* answer;
    const char* version;
  } kCases[] = {
      {"KAVRO vimbra 560 Voice V1.10", "1.10"},
      {"KAVRO V12.3456789", "2.3456"},
      {".5abcdefg", ".5abcd"},
      {"KAVRO vimbra 560 Voice V", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ModemVersionText(c.answer), c.version);
  }
}

}  // namespace
}  // namespace kavro
