// Texts with positions counted from 1, as the modem dialogue and the package
// description are cut and searched; outside text made safe to show; the
// system's reason for an error number.
#ifndef KAVRO_PLATFORM_TEXT_H_
#define KAVRO_PLATFORM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro {

/// The position (from 1) of the first occurrence of |pattern| in |text|, or 0.
/// An empty pattern occurs nowhere.
size_t TextPos(std::string_view text, std::string_view pattern);

/// True when |pattern| occurs in |text|; an empty pattern never does.
inline bool TextContains(std::string_view text, std::string_view pattern) {
  return TextPos(text, pattern) != 0;
}

/// |count| characters from position |start| (from 1): a start below 1 counts
/// as 1, a negative count copies nothing, a copy that runs past the end stops
/// there.
std::string TextCopy(std::string_view text, long start, long count);

/// The text as the screen shows outside text: printable ASCII as it is, a
/// control character in caret form ("^[" for Esc, "^@" for NUL, "^?" for DEL),
/// a byte above 127 as "?".
std::string VisibleText(std::string_view text);

/// The system's reason for error number |error| (strerror's text).
std::string ErrorText(int error);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TEXT_H_
