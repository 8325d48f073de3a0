// What the user sees while a file goes to the modem: the progress on rows 20
// to 23, and the refusal of Esc.
#ifndef KAVRO_DOWNLOAD_TRANSFER_SCREEN_H_
#define KAVRO_DOWNLOAD_TRANSFER_SCREEN_H_

#include <cstdint>
#include <string>

#include "platform/console/console.h"
#include "platform/time/clock.h"
#include "transfer/ascii_transfer.h"

namespace kavro {

/// The transfer's status routine. A starting call writes the protocol name
/// and "   Started" on row 20; every call rewrites "Bytes transferred: " and
/// the count on row 21 and "Bytes remaining: ", the count and four blanks on
/// row 22; an ending call writes the name and "   ended" on row 23 and pauses
/// 1000 ms. Each line ends, so the cursor stands at column 1 below the last.
/// Where the screen is a log (Console::WritesLog), row 21 also gives the
/// share sent and the time left (ProgressShare), from the rate the transfer
/// has had since it started.
void TransferStatus(Console& console, Clock& clock, TransferLayer& transfers, AsciiTransfer* handle,
                    bool starting, bool ending);

/// "42%, about 1 min 10 s left": the share of |sent| in |sent| + |remaining|
/// (rounded down), and the time the rest takes at the rate of |sent| bytes in
/// |elapsed_ms| (rounded up to the second); the share alone before a byte
/// and a tenth of a second have passed, and once nothing remains.
std::string ProgressShare(int64_t sent, int64_t remaining, int64_t elapsed_ms);

/// The transfer's abort routine: an upload that has begun is never stopped.
/// Takes at most one waiting key a call (an extended key whole), answers Esc
/// with "Abort denied       " on row 10, and always returns false.
bool AbortKeyCheck(Console& console);

}  // namespace kavro

#endif  // KAVRO_DOWNLOAD_TRANSFER_SCREEN_H_
