#include "platform/text.h"

namespace kavro {

size_t TextPos(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  size_t at = text.find(pattern);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string TextCopy(std::string_view text, long start, long count) {
  if (start < 1) start = 1;
  if (count <= 0) return {};
  size_t from = static_cast<size_t>(start - 1);
  if (from >= text.size()) return {};
  return std::string(text.substr(from, static_cast<size_t>(count)));
}

}  // namespace kavro
