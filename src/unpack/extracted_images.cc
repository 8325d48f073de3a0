// Only what this run made is ever removed.
#include "unpack/extracted_images.h"

namespace kavro {

void ExtractedImages::RemoveFiles() {
  loader.reset();
  flash.reset();
  for (std::string* made : {&loader_path, &flash_path}) {
    if (!made->empty() && files_.Remove(*made) == 0) made->clear();
  }
}

void ExtractedImages::Remove() {
  RemoveFiles();
  folder.Remove();
}

}  // namespace kavro
