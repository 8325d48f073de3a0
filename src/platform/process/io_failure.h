// The numbers of the I/O failures that the upgrade does not handle itself.
// They end the run with the number as exit status and are kept apart from
// the outcome codes 0 to 13. The README lists them.
#ifndef KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_
#define KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_

namespace kavro {

enum IoFailure : int {
  kIoReadPastEnd = 100,     // a read found the end of the file
  kIoOpenFailed = 101,      // a file could not be opened
  kIoReadFailed = 102,      // a read reported an error
  kIoWriteFailed = 103,     // a write reported an error
  kIoSeekFailed = 104,      // a file could not be positioned or measured
  kIoCloseFailed = 105,     // a file could not be closed
  kIoConsoleFailed = 106,   // the screen could not be written or set up
  kIoInputEnded = 107,      // the keyboard input ended while a key was awaited
  kIoOutOfMemory = 108,     // memory ran out
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_
