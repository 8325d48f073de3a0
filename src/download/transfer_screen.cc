// Keeps the user informed during the long transfers, and keeps Esc from
// breaking one off.
#include "download/transfer_screen.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro {

namespace {

constexpr int kAbortRow = 10;
constexpr int kStartedRow = 20;
constexpr int kTransferredRow = 21;
constexpr int kRemainingRow = 22;
constexpr int kEndedRow = 23;
// The most a share with its time left takes: " (99%, about 999 min 59 s left)".
constexpr size_t kShareWidth = 32;

// When the transfer under way started, for the time left in a log.
struct TransferStart {
  AsciiTransfer* handle = nullptr;
  int64_t ns = 0;
};
TransferStart transfer_start;

// A row's text, built without allocating: the counts are drawn after every
// block.
class RowText {
 public:
  void Add(std::string_view text) {
    const size_t take = std::min(text.size(), sizeof text_ - length_);
    std::copy_n(text.data(), take, text_ + length_);
    length_ += take;
  }
  void AddNumber(int64_t number) {
    auto [end, error] = std::to_chars(text_ + length_, text_ + sizeof text_, number);
    if (error == std::errc()) length_ = static_cast<size_t>(end - text_);
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[kScreenColumns];
  size_t length_ = 0;
};

}  // namespace

std::string ProgressShare(int64_t sent, int64_t remaining, int64_t elapsed_ms) {
  const int64_t total = sent + remaining;
  const int64_t percent = total > 0 ? sent * 100 / total : 0;
  std::string text = std::to_string(percent) + "%";
  if (sent <= 0 || remaining <= 0 || elapsed_ms < 100) return text;
  // sent / elapsed_ms bytes a millisecond; the rest in whole seconds, up.
  const int64_t left_s = (remaining * elapsed_ms + sent * 1000 - 1) / (sent * 1000);
  text += ", about ";
  if (left_s >= 60) text += std::to_string(left_s / 60) + " min ";
  if (left_s < 60 || left_s % 60 != 0) text += std::to_string(left_s % 60) + " s ";
  return text + "left";
}

void TransferStatus(Console& console, Clock& clock, TransferLayer& transfers, AsciiTransfer* handle,
                    bool starting, bool ending) {
  if (starting || transfer_start.handle != handle) transfer_start = {handle, clock.NowNs()};
  if (starting) {
    console.MoveTo(1, kStartedRow);
    console.WriteLine(TransferLayer::ProtocolName(transfers.TransferKind(handle)) + "   Started");
  }
  const int64_t sent = transfers.TransferredCount(handle);
  const int64_t remaining = transfers.RemainingCount(handle, sent);
  RowText transferred;
  transferred.Add("Bytes transferred: ");
  transferred.AddNumber(sent);
  if (console.WritesLog()) {
    const int64_t elapsed_ms = (clock.NowNs() - transfer_start.ns) / 1'000'000;
    std::string share = " (" + ProgressShare(sent, remaining, elapsed_ms) + ")";
    // Blanks wipe what a longer share left on the row; a log drops them.
    share.resize(std::max<size_t>(share.size(), kShareWidth), ' ');
    transferred.Add(share);
  }
  RowText left;
  left.Add("Bytes remaining: ");
  left.AddNumber(remaining);
  // The blanks wipe the digits that a longer earlier count left on the row.
  left.Add("    ");
  // Drawn after every block: a screen shows the newest counts a few times a
  // second (RedrawRows), which the ending call's own drawing completes.
  console.RedrawRows({{kTransferredRow, transferred.view()}, {kRemainingRow, left.view()}});
  if (ending) {
    console.MoveTo(1, kEndedRow);
    console.WriteLine(TransferLayer::ProtocolName(transfers.TransferKind(handle)) + "   ended");
    clock.PauseMs(1000);
  }
}

bool AbortKeyCheck(Console& console) {
  if (!console.KeyWaiting()) return false;
  int key = console.ReadKey();
  if (key == kKeyExtended) {
    // The scan code follows at once; a lone 0 with nothing behind it must not
    // hold the upload up waiting for a key.
    if (console.KeyWaiting()) console.ReadKey();
  } else if (key == kKeyEsc) {
    console.MoveTo(1, kAbortRow);
    console.WriteLine("Abort denied       ");
  }
  return false;
}

}  // namespace kavro
