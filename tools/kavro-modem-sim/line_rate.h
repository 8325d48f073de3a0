// The rate the program set on the line. Kept apart from <termios.h>: the
// kernel's own termios2 definitions and the C library's cannot meet in one
// file.
#ifndef KAVRO_MODEM_SIM_LINE_RATE_H_
#define KAVRO_MODEM_SIM_LINE_RATE_H_

#include <cstdint>

#include "platform/result.h"

namespace modem_sim {

/// The output rate set on the terminal behind |fd| (either side of a
/// pseudo-terminal gives the slave's settings), in bits per second, or why
/// the settings cannot be read.
kavro::Result<uint32_t> ReadLineRate(int fd);

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_LINE_RATE_H_
