// The help text and the usage line of kavro-upgrade.
#include "cli/usage.h"

namespace kavro {

const char kUsage[] =
    "Usage: kavro-upgrade [/O] [--yes] [--com N] [--force] [--check] [--json]\n"
    "Upgrades the firmware of a KAVRO voice modem on COM 1 to COM 4 with the\n"
    "firmware appended to this program file. Answer its questions with single keys.\n"
    "\n"
    "  /O, --force     offer the upload also when the modem has this version\n"
    "  --yes, -y       answer Y to every question; the port: --com N, or the search\n"
    "  --com N         use COM N (1 to 4)\n"
    "  --check         find the modem, end before the upload: 0 if it is due, 6 not\n"
    "  --json          one JSON report on standard output, the log on standard error\n"
    "  --package-info  show and check the firmware this file carries, and end\n"
    "  --package FILE, --require-signature  the firmware of FILE; refuse it unsigned\n"
    "  --list-ports    show the serial devices, who holds them and their COM ports\n"
    "  --help, -h, --version  show this text or the program's version, and end\n"
    "\n"
    "Environment: KAVRO_COM1 .. KAVRO_COM4 (the device of each COM port, default\n"
    "/dev/ttyS0 .. /dev/ttyS3; \"none\"; rfc2217://HOST:PORT for a serial server,\n"
    "rfc2217s://HOST:PORT inside TLS), KAVRO_TLS_CA, KAVRO_TLS_CERT, KAVRO_TLS_KEY,\n"
    "KAVRO_TLS_NAME (TLS; KAVRO_COMn_TLS_... for one port), KAVRO_TRACE=FILE (the\n"
    "serial dialogue), KAVRO_LOCK_DIR=DIR (UUCP lock files).\n"
    "\n"
    "The exit status is the run's outcome: 0 success, 1 to 13 the upgrade's, 64 a\n"
    "usage error, 100 to 111 the program's own failures, 128+N signal N.\n"
    "man kavro-upgrade: statuses, JSON, environment, signing, ModemManager, logind.\n";

const char kUsageLine[] =
    "Usage: kavro-upgrade [/O] [--yes] [--com N] "
    "[--force] [--check] [--json]   "
    "(kavro-upgrade --help tells more)\n";

}  // namespace kavro
