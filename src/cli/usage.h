// The words the program shows about how to call it: the help text and the
// one line that follows a usage error.
#ifndef KAVRO_CLI_USAGE_H_
#define KAVRO_CLI_USAGE_H_

namespace kavro {

/// The whole --help text, without the line on the carried firmware.
extern const char kUsage[];

/// The one line after a usage error's reason.
extern const char kUsageLine[];

}  // namespace kavro

#endif  // KAVRO_CLI_USAGE_H_
