// Checks both images before anything is sent, so that a damaged package never
// reaches the modem.
#include "unpack/extract_images.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "package/package_format.h"
#include "package/srecord_check.h"
#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "status/status.h"
#include "unpack/open_package.h"

namespace kavro {

namespace {

class Extraction {
 public:
  Extraction(Console& console, ExitChain& exits, Upgrade& upgrade, ExtractedImages& images)
      : console_(console),
        exits_(exits),
        upgrade_(upgrade),
        images_(images),
        shown_path_(ProgramFileName(upgrade.PackagePath)) {}

  void Run() {
    const PackageInfo& package = upgrade_.Package;
    Console& console = console_;
    console.Clear();
    console.Write("3 Check data integrity for Modem firmware");
    console.EndLine();

    // The bytes the header was read from and the signature checked over:
    // the package file is never opened a second time.
    OpenPackage(images_.files(), exits_, upgrade_);
    program_ = std::move(upgrade_.Verdict->read.file);
    if (!program_) Fail(kIoReadFailed, "read", shown_path_, EBADF);
    Result<int64_t> at = program_->Seek(package.LoaderOffset);
    if (!at) Fail(kIoSeekFailed, "lseek", shown_path_, at.failure().error);

    MakeRunFolder();
    std::unique_ptr<File> loader = Create(kLoaderTempName, images_.loader_path);
    int32_t BytesCopied = 0;

    // The loader normally fits the buffer in one block; a larger one is
    // copied in passes like the flash code. A program file that ends inside
    // it shows in the read position afterwards.
    SrecordCheck loader_check;
    for (int32_t remaining = package.LoaderSize; remaining > 0;) {
      const int32_t requested = remaining > kCopyBufferSize ? kCopyBufferSize : remaining;
      const int32_t read = Read(requested);
      if (read == 0) break;
      Write(*loader, images_.loader_path, read, package.LoaderSize - remaining, package.LoaderSize);
      Check(loader_check, "flash loader", read);
      remaining -= read;
    }
    Result<int64_t> position = program_->Position();
    if (!position) Fail(kIoSeekFailed, "lseek", shown_path_, position.failure().error);
    if (*position != package.LoaderEnd) {
      Cut("flash loader", *position, *position - package.LoaderOffset, package.LoaderSize);
    }
    Finish(loader_check, "flash loader");

    std::unique_ptr<File> flash = Create(kFlashTempName, images_.flash_path);
    SrecordCheck flash_check;
    // The passes read on from where the loader ended.
    int32_t remaining = package.FlashSize;
    do {
      exits_.CheckSignals();
      const int32_t requested = remaining > kCopyBufferSize ? kCopyBufferSize : remaining;
      const int32_t read = Read(requested);
      if (read == 0) {
        if (package.FlashSize <= 0) {
          Report("the package header in " + shown_path_ + " gives the flash code " +
                 std::to_string(package.FlashSize) + " bytes");
          exits_.Terminate(kOutcomeFirmwareChecksum);
        }
        Cut("flash code", int64_t{package.LoaderEnd} + BytesCopied, BytesCopied, package.FlashSize);
      }
      Write(*flash, images_.flash_path, read, BytesCopied, package.FlashSize);
      BytesCopied += read;
      remaining -= read;
      Check(flash_check, "flash code", read);
      console.MoveTo(1, 2);
      console.Write("Processing byte ");
      console.WriteNumber(BytesCopied);
      console.Write(" OF ");
      console.WriteNumber(package.FlashSize);
      // The copy never sleeps: the count goes out as often as a person sees.
      console.FlushIfDue();
    } while (remaining != 0);
    Finish(flash_check, "flash code");

    CheckSize(*loader, images_.loader_path, package.LoaderSize);
    CheckSize(*flash, images_.flash_path, package.FlashSize);

    // Both stay open for the transfers, which read them from the start.
    images_.loader = std::move(loader);
    images_.flash = std::move(flash);
    Result<void> closed = program_->Close();
    if (!closed) Fail(kIoCloseFailed, "close", shown_path_, closed.failure().error);
  }

 private:
  [[noreturn]] void Fail(const Status& status, const char* call, const std::string& subject,
                         int error) {
    exits_.FailIo(status, call, subject, std::strerror(error));
  }

  void Report(const std::string& line) { exits_.AddReport("kavro-upgrade: " + line); }

  // A temporary file that cannot be made or written is the working folder's
  // fault (read-only, full, a failing disk), never the firmware's.
  [[noreturn]] void TempFailure(const std::string& what) {
    Report(what);
    exits_.Terminate(kOutcomeTempCreate);
  }

  // Folders that runs killed before their clean-up left behind go first;
  // any other folder of that form of name (a live run's, the user's) stays,
  // and the user learns why.
  void MakeRunFolder() {
    const FolderSweep sweep = RemoveLeftoverRunFolders(images_.files(), kRunFolderPrefix,
                                                       {kLoaderTempName, kFlashTempName});
    for (const std::string& removed : sweep.removed) {
      Report("removed " + VisibleText(removed) + ", left behind by an earlier run");
    }
    for (const FolderSweep::Left& left : sweep.left) {
      Report("left " + VisibleText(left.path) + " as it is: " + VisibleText(left.why));
    }
    Result<std::string> made = images_.folder.Make(kRunFolderPrefix);
    if (!made || made->empty()) {
      const Failure failed = made ? Failure{} : made.failure();
      const std::string call = failed.call.empty()
                                   ? "mkdtemp(" + std::string(kRunFolderPrefix) + "XXXXXX)"
                                   : failed.call + "(" + failed.subject + ")";
      TempFailure(VisibleText(call) + ": " +
                  std::strerror(failed.error != 0 ? failed.error : EEXIST));
    }
  }

  std::unique_ptr<File> Create(const char* name, std::string& made) {
    const std::string path = images_.folder.path() + "/" + name;
    OpenedFile created = images_.files().CreateNew(path);
    if (!created) {
      TempFailure("open(" + VisibleText(path) + "): " + std::strerror(created.failure().error));
    }
    made = path;
    return std::move(*created);
  }

  int32_t Read(int32_t requested) {
    Result<int64_t> got = ReadUpTo(*program_, buffer_.data(), static_cast<size_t>(requested));
    if (!got) Fail(kIoReadFailed, "read", shown_path_, got.failure().error);
    return static_cast<int32_t>(*got);
  }

  // Writes the whole block; |done| bytes of the image's |total| are written.
  void Write(File& file, const std::string& name, int32_t count, int64_t done, int64_t total) {
    Result<void> put = file.Write(buffer_.data(), static_cast<size_t>(count));
    if (put) return;
    const Failure& failure = put.failure();
    const std::string reason =
        failure.error != 0 ? std::strerror(failure.error) : std::string(kWriteStoppedShort);
    TempFailure("write(" + VisibleText(name) + "): " + reason + ", after " +
                std::to_string(done + failure.done) + " of " + std::to_string(total) + " bytes");
  }

  // The program file ends at byte |end|, |got| bytes into an image of |size|.
  [[noreturn]] void Cut(const char* image, int64_t end, int64_t got, int64_t size) {
    Report("the " + std::string(image) + " in " + shown_path_ +
           " is cut short: the file ends at byte " + std::to_string(end) + ", " +
           std::to_string(got) + " bytes into the " + image + " of " + std::to_string(size) +
           " bytes");
    exits_.Terminate(kOutcomeFirmwareChecksum);
  }

  // The modem takes the images as S-record text: a bad record ends the run
  // before anything is sent.
  void Check(SrecordCheck& check, const char* image, int32_t count) {
    if (!check.Feed(buffer_.data(), static_cast<size_t>(count))) Damaged(check, image);
  }

  void Finish(SrecordCheck& check, const char* image) {
    if (!check.Finish()) Damaged(check, image);
  }

  [[noreturn]] void Damaged(const SrecordCheck& check, const char* image) {
    Report("the " + std::string(image) + " in " + shown_path_ + " is damaged: " + check.error());
    exits_.Terminate(kOutcomeFirmwareChecksum);
  }

  void CheckSize(File& file, const std::string& name, int64_t expected) {
    Result<int64_t> size = file.Size();
    if (!size) Fail(kIoSeekFailed, "fstat", VisibleText(name), size.failure().error);
    if (*size != expected) {
      TempFailure(VisibleText(name) + " holds " + std::to_string(*size) + " bytes, not " +
                  std::to_string(expected));
    }
  }

  Console& console_;
  ExitChain& exits_;
  Upgrade& upgrade_;
  ExtractedImages& images_;
  const std::string shown_path_;
  std::unique_ptr<File> program_;
  std::array<uint8_t, kCopyBufferSize> buffer_;  // the CopyBuffer
};

}  // namespace

void ExtractImages(Console& console, ExitChain& exits, Upgrade& upgrade, ExtractedImages& images) {
  Extraction(console, exits, upgrade, images).Run();
}

}  // namespace kavro
