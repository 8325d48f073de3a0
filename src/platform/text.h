// Texts with positions counted from 1, as the modem dialogue and the package
// description are cut and searched.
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

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TEXT_H_
