// Keeps the user informed during the long transfers, and keeps Esc from
// breaking one off.
#include "download/transfer_screen.h"

#include <string>

namespace kavro {

namespace {

constexpr int kAbortRow = 10;
constexpr int kStartedRow = 20;
constexpr int kTransferredRow = 21;
constexpr int kRemainingRow = 22;
constexpr int kEndedRow = 23;

}  // namespace

void TransferStatus(Console& console, Clock& clock, TransferLayer& transfers, AsciiTransfer* handle,
                    bool starting, bool ending) {
  std::string name = TransferLayer::ProtocolName(transfers.TransferKind(handle));
  if (starting) {
    console.MoveTo(1, kStartedRow);
    console.WriteLine(name + "   Started");
  }
  console.MoveTo(1, kTransferredRow);
  console.Write("Bytes transferred: ");
  console.WriteNumber(transfers.TransferredCount(handle));
  console.EndLine();
  // The blanks wipe the digits that a longer earlier count left on the row.
  console.MoveTo(1, kRemainingRow);
  console.Write("Bytes remaining: ");
  console.WriteNumber(transfers.RemainingCount(handle));
  console.WriteLine("    ");
  if (ending) {
    console.MoveTo(1, kEndedRow);
    console.WriteLine(name + "   ended");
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
