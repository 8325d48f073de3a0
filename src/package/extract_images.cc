#include "package/extract_images.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "package/package_format.h"
#include "package/srecord_check.h"
#include "platform/io_failure.h"
#include "sequence/outcome.h"

namespace kavro {

namespace {

class Extraction {
 public:
  explicit Extraction(Upgrade& upgrade)
      : upgrade_(upgrade), exits_(upgrade.p.exits), path_(upgrade.p.program_path) {}

  void Run() {
    const PackageInfo& package = upgrade_.Package;
    Console& console = upgrade_.p.console;
    console.Clear();
    console.Write("3 Check data integrity for Modem firmware");
    console.EndLine();

    OpenResult opened = upgrade_.p.files.OpenRead(path_);
    if (!opened.file) Fail(kIoOpenFailed, "open", path_, opened.error);
    program_ = std::move(opened.file);
    IoResult at = program_->Seek(package.LoaderOffset);
    if (!at.ok()) Fail(kIoSeekFailed, "lseek", path_, at.error);

    std::unique_ptr<File> loader = Create(kLoaderTempFile);
    int32_t BytesCopied = 0;

    // The loader normally fits the buffer in one block; a larger one is
    // copied in passes like the flash code. A program file that ends inside
    // it shows in the read position afterwards. A short write (a full disk)
    // ends the copy without a verdict of its own: the size test at the end
    // finds it, unless the flash code's file cannot even be created first.
    SrecordCheck loader_check;
    for (int32_t remaining = package.LoaderSize; remaining > 0;) {
      const int32_t requested = remaining > kCopyBufferSize ? kCopyBufferSize : remaining;
      const int32_t read = Read(requested);
      if (read == 0) break;
      const int32_t written = Write(*loader, kLoaderTempFile, read);
      Check(loader_check, "flash loader", read);
      remaining -= read;
      if (written != read) break;
    }
    IoResult position = program_->Position();
    if (!position.ok()) Fail(kIoSeekFailed, "lseek", path_, position.error);
    if (position.value != package.LoaderEnd) upgrade_.Terminate(kOutcomeFirmwareChecksum);
    Finish(loader_check, "flash loader");

    std::unique_ptr<File> flash = Create(kFlashTempFile);
    SrecordCheck flash_check;
    // The passes read on from where the loader ended.
    int32_t remaining = package.FlashSize;
    do {
      exits_.CheckSignals();
      const int32_t requested = remaining > kCopyBufferSize ? kCopyBufferSize : remaining;
      const int32_t read = Read(requested);
      BytesCopied += read;
      int32_t written = 0;
      if (read > 0) {
        written = Write(*flash, kFlashTempFile, read);
        remaining -= written;
      }
      if (read == 0 || written != read) upgrade_.Terminate(kOutcomeFirmwareChecksum);
      Check(flash_check, "flash code", read);
      console.MoveTo(1, 2);
      console.Write("Processing byte ");
      console.WriteNumber(BytesCopied);
      console.Write(" OF ");
      console.WriteNumber(package.FlashSize);
    } while (remaining != 0);
    Finish(flash_check, "flash code");

    if (Size(*loader, kLoaderTempFile) != package.LoaderSize ||
        Size(*flash, kFlashTempFile) != package.FlashSize) {
      upgrade_.Terminate(kOutcomeFirmwareChecksum);
    }

    Close(*loader, kLoaderTempFile);
    Close(*flash, kFlashTempFile);
    Close(*program_, path_);
  }

 private:
  [[noreturn]] void Fail(int number, const char* call, const std::string& subject, int error) {
    exits_.FailIo(number, std::string(call) + "(" + subject + "): " + std::strerror(error));
  }

  std::unique_ptr<File> Create(const char* name) {
    OpenResult created = upgrade_.p.files.CreateReplace(name);
    if (!created.file) upgrade_.Terminate(kOutcomeTempCreate);
    return std::move(created.file);
  }

  int32_t Read(int32_t requested) {
    IoResult got = ReadUpTo(*program_, buffer_.data(), static_cast<size_t>(requested));
    if (!got.ok()) Fail(kIoReadFailed, "read", path_, got.error);
    return static_cast<int32_t>(got.value);
  }

  // The count written; a full disk shows as a short count.
  int32_t Write(File& file, const char* name, int32_t count) {
    IoResult put = file.Write(buffer_.data(), static_cast<size_t>(count));
    if (put.error == ENOSPC || put.error == EDQUOT) return static_cast<int32_t>(put.value);
    if (!put.ok()) Fail(kIoWriteFailed, "write", name, put.error);
    return static_cast<int32_t>(put.value);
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
    exits_.AddReport("kavro-upgrade: the " + std::string(image) + " in " + path_ +
                     " is damaged: " + check.error());
    upgrade_.Terminate(kOutcomeFirmwareChecksum);
  }

  int64_t Size(File& file, const char* name) {
    IoResult size = file.Size();
    if (!size.ok()) Fail(kIoSeekFailed, "fstat", name, size.error);
    return size.value;
  }

  void Close(File& file, const std::string& name) {
    IoResult closed = file.Close();
    if (!closed.ok()) Fail(kIoCloseFailed, "close", name, closed.error);
  }

  Upgrade& upgrade_;
  ExitChain& exits_;
  const std::string& path_;
  std::unique_ptr<File> program_;
  std::array<uint8_t, kCopyBufferSize> buffer_;  // the CopyBuffer
};

}  // namespace

void ExtractImages(Upgrade& upgrade) { Extraction(upgrade).Run(); }

}  // namespace kavro
