// The help text and the usage line of kavro-upgrade.
#include "cli/usage.h"

namespace kavro {

// Holds the program's two fixed texts on how to call it, as plain character arrays with no logic.
// Adjacent literals join into one string, so each row of the help needs its own \n, or it runs
// into the next. The include above matters to the linker: a const at namespace scope stays private
// to its file unless an earlier declaration says extern, as the header does. Nothing ties these
// words to the option parser or the status numbers, so a change there must be repeated here by
// hand.
const char kUsage[] =
    "Usage: kavro-upgrade [/O] [--yes] [--port DEVICE | --com N] [--check] [--json]\n"
    "Upgrades the firmware of a KAVRO voice modem on COM 1 to COM 4 with the\n"
    "firmware appended to this program file. Answer its questions with single keys.\n"
    "\n"
    "  /O, --force     offer the upload also when the modem has this version\n"
    "  --yes, -y       answer Y to every question; --allow-older also to a downgrade\n"
    "  --port, -p DEV  DEV as COM 1 (/dev/ttyUSB0, rfc2217://...); --com N: COM N\n"
    "  --check         find the modem, end before the upload: 0 if it is due, 6 not\n"
    "  --json          one JSON report on standard output, the log on standard error\n"
    "  --package-info  show and check the firmware this file carries, and end\n"
    "  --package FILE, --require-signature  the firmware of FILE; refuse it unsigned\n"
    "  --list-ports, --history  the serial devices and COM ports; the runs so far\n"
    "  --check-trust   show the signing keys, revocations and policy read, and end\n"
    "  --help, -h, --version  show this text or the program's version, and end\n"
    "\n"
    "Environment: KAVRO_COM1 .. KAVRO_COM4 (the device of each COM port, default\n"
    "/dev/ttyS0 .. /dev/ttyS3; \"none\"; rfc2217://HOST:PORT for a serial server,\n"
    "rfc2217s://HOST:PORT inside TLS), KAVRO_TLS_CA, KAVRO_TLS_CERT, KAVRO_TLS_KEY,\n"
    "KAVRO_TLS_NAME (TLS; KAVRO_COMn_TLS_... for one port), KAVRO_TRACE=FILE (the\n"
    "serial dialogue), KAVRO_LOCK_DIR=DIR (UUCP lock files), KAVRO_HISTORY=off.\n"
    "\n"
    "Exit status: 0 success, 1 to 13 the upgrade's, 64 usage, 100 to 112 failures,\n"
    "113 an older package, 114 the new version unconfirmed, 128+N signal N; more:\n"
    "man kavro-upgrade (statuses, JSON, history, signing, ModemManager, logind).\n";

// The three literals print as one line: the only \n is the last, and the blanks ending the first
// two keep the parts apart.
const char kUsageLine[] =
    "Usage: kavro-upgrade [/O] [--yes] [--port DEVICE | --com N] "
    "[--check] [--json]   "
    "(kavro-upgrade --help tells more)\n";

}  // namespace kavro
