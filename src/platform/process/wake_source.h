// Something besides the line that a sleeping wait must wake for.
#ifndef KAVRO_PLATFORM_PROCESS_WAKE_SOURCE_H_
#define KAVRO_PLATFORM_PROCESS_WAKE_SOURCE_H_

namespace kavro {

/// A descriptor that becomes readable when there is something to look at
/// (a key pressed), or -1 when nothing can come; |ready| when something
/// waits already, so that the wait must not sleep at all.
struct WakeSource {
  int fd = -1;
  bool ready = false;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_WAKE_SOURCE_H_
