// One key reader for every question, so that they all accept and ignore keys
// alike.
#include "platform/console/key_choice.h"

namespace kavro {

int ReadChoiceKey(Console& console, std::string_view accepted) {
  for (;;) {
    int key = console.ReadKey();
    if (key == kKeyExtended) {
      console.ReadKey();  // the scan code: Del (83) would otherwise read as "S"
      continue;
    }
    if (key > 0 && key < 256 && accepted.find(static_cast<char>(key)) != std::string_view::npos) {
      return key;
    }
  }
}

}  // namespace kavro
