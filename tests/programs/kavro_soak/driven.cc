/*
 * Answers the program's questions by searching the text it has shown, at most one per call, so
 * Answer has to be called again until all four are answered.
 */
#include "driven.h"

#include "support/upgrade_fixture.h"

namespace kavro::soak {

const std::string& Driven::Shown() const {
  return log_mode ? session->StandardOutput() : session->Output();
}

size_t Driven::Count(const std::string& text) const {
  size_t count = 0;
  const std::string& shown = Shown();
  for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) {
    ++count;
  }
  return count;
}

void Driven::Answer() {
  if (!session->running() || keyboard_gone) return;
  if (blind) {
    if (Clock::now() - last_blind > milliseconds(400)) {
      session->Type("y\r");
      last_blind = Clock::now();
    }
    return;
  }
  const std::string proceed(kProceedQuestion);
  // The same question comes twice and its first showing still counts, so the second answer waits
  // for a count of two.
  if (answered == 0 && Count(proceed) >= 1) {
    session->Type("y");
    answered = 1;
  } else if (answered == 1 && Count(proceed) >= 2) {
    session->Type("y");
    answered = 2;
  } else if (answered == 2 && Saw(std::string(kPortQuestion))) {
    session->Type("\r");
    answered = 3;
  } else if (answered == 3 && Saw(std::string(kUploadQuestion))) {
    session->Type("Y");
    answered = 4;
  }
}

}  // namespace kavro::soak
