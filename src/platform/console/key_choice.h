// Waiting at a prompt for one of a few keys.
#ifndef KAVRO_PLATFORM_CONSOLE_KEY_CHOICE_H_
#define KAVRO_PLATFORM_CONSOLE_KEY_CHOICE_H_

#include <string_view>

#include "platform/console/console.h"

namespace kavro {

/// Reads key presses without echo until one is among |accepted| and returns
/// it. A caller that asks a question calls Console::DiscardTypeAhead before
/// showing it. Every other key is passed over without output; a cursor, function or
/// editing key is passed over whole (its 0 and its scan code), so that a scan
/// code that happens to equal an accepted letter is never taken for it.
int ReadChoiceKey(Console& console, std::string_view accepted);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CONSOLE_KEY_CHOICE_H_
