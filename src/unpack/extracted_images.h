// The two images as the extraction leaves them for the download: the run's
// folder, the files in it and their open handles, and their removal.
#ifndef KAVRO_UNPACK_EXTRACTED_IMAGES_H_
#define KAVRO_UNPACK_EXTRACTED_IMAGES_H_

#include <memory>
#include <string>

#include "platform/files/file_system.h"
#include "unpack/run_folder.h"

namespace kavro {

/// What the extraction made. Each path is empty until its file is made and
/// again once it is removed. Whatever is left goes when the object goes; the
/// exit routine calls Remove itself, since a run that ends through the exit
/// chain or a crash runs no destructor first.
class ExtractedImages {
 public:
  explicit ExtractedImages(FileSystem& files) : files_(files), folder(files) {}
  ~ExtractedImages() { Remove(); }
  ExtractedImages(const ExtractedImages&) = delete;
  ExtractedImages& operator=(const ExtractedImages&) = delete;

  /// Closes both handles and deletes both files, passing over a file that
  /// cannot be deleted (its path stays). Nothing else is touched.
  void RemoveFiles();
  /// RemoveFiles, then the run's folder (which stays, for a later run to
  /// clear, while a file is still in it).
  void Remove();

  FileSystem& files() { return files_; }

 private:
  FileSystem& files_;

 public:
  RunFolder folder;
  // The LoaderTempFile and the FlashTempFile inside the folder.
  std::string loader_path;
  std::string flash_path;
  // The two files as the extraction wrote them, held open until the
  // transfers have sent them: a name removed meanwhile costs no image.
  std::unique_ptr<File> loader;
  std::unique_ptr<File> flash;
};

}  // namespace kavro

#endif  // KAVRO_UNPACK_EXTRACTED_IMAGES_H_
