// A small program on the real console that the console's tests run in a
// terminal. The first argument picks what it does:
//   keys [--break-off]  shows "Probe ready" and, on row 3, "Keys:" with the
//                       value of every key read so far; 'q' ends it (status 0)
//   progress            draws the copy progress on row 2 and a transfer of
//                       390870 bytes in 60-byte blocks on rows 20 to 23 as
//                       fast as it can, then "Done", and ends
//   outside             writes outside text full of control bytes, and ends
//   crash [DIR]         makes the folder DIR with a file in it for the crash
//                       handler to remove, shows "Crashing", draws "Half"
//                       on row 2 without writing it out, and aborts
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/console/terminal_console.h"
#include "platform/process/crash_cleanup.h"
#include "platform/process/process.h"

namespace kavro {
namespace {

void ReadKeys(TerminalConsole& console, ExitChain& exits) {
  console.Clear();
  console.Write("Probe ready");
  console.EndLine();
  std::string shown = "Keys:";
  console.MoveTo(1, 3);
  console.Write(shown);
  for (;;) {
    int key = console.ReadKey();
    shown += " " + std::to_string(key);
    console.MoveTo(1, 3);
    console.Write(shown);
    if (key == 'q') exits.Terminate(0);
  }
}

void ShowProgress(TerminalConsole& console) {
  constexpr long kFlashSize = 390870;
  console.Clear();
  console.Write("Copying");
  console.EndLine();
  for (long copied = 10000;; copied += 10000) {
    if (copied > kFlashSize) copied = kFlashSize;
    console.MoveTo(1, 2);
    console.Write("Processing byte " + std::to_string(copied) + " OF " +
                  std::to_string(kFlashSize));
    if (copied == kFlashSize) break;
  }
  console.Clear();
  auto status = [&console](bool starting, bool ending, long transferred) {
    if (starting) {
      console.MoveTo(1, 20);
      console.Write("Ascii   Started");
      console.EndLine();
    }
    console.MoveTo(1, 21);
    console.Write("Bytes transferred: ");
    console.WriteNumber(transferred);
    console.EndLine();
    console.MoveTo(1, 22);
    console.Write("Bytes remaining: ");
    console.WriteNumber(kFlashSize - transferred);
    console.Write("    ");
    console.EndLine();
    if (ending) {
      console.MoveTo(1, 23);
      console.Write("Ascii   ended");
      console.EndLine();
    }
  };
  status(true, false, 0);
  for (long sent = 60;; sent += 60) {
    if (sent > kFlashSize) sent = kFlashSize;
    status(false, false, sent);
    if (sent == kFlashSize) break;
    console.KeyWaiting();
  }
  status(false, true, kFlashSize);
  console.Write("Done");
  console.EndLine();
}

int Run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "keys";
  InstallSignalHandlers();
  ExitChain exits;
  TerminalConsole console(exits);
  try {
    console.Start();
    exits.Push([&console](int) { console.Restore(); });
    if (mode == "keys") {
      if (argc > 2 && std::string(argv[2]) == "--break-off") console.SetBreakCheck(false);
      ReadKeys(console, exits);
    } else if (mode == "progress") {
      ShowProgress(console);
    } else if (mode == "outside") {
      console.Clear();
      console.WriteOutside("\x1b[2J\x1b]0;title\x07 tab\there \x9b\x7f");
      console.EndLine();
    } else if (mode == "crash") {
      if (argc > 2) {
        std::string folder = argv[2];
        mkdir(folder.c_str(), 0700);
        RememberForCrash(folder, true);
        std::ofstream(folder + "/tmp.001") << "S0030000FC\r\n";
        RememberForCrash(folder + "/tmp.001", false);
      }
      console.Clear();
      console.Write("Crashing");
      console.EndLine();
      console.Flush();
      // A frame that the crash cuts off half-way never reaches the screen.
      console.Write("Half");
      std::abort();
    }
    exits.Terminate(0);
  } catch (const Termination& end) {
    return end.status;
  }
}

}  // namespace
}  // namespace kavro

int main(int argc, char** argv) { return kavro::Run(argc, argv); }
