// The modem's answer as a wait collects it: the text, where the next
// character goes, the wait's timer and the last character read.
#ifndef KAVRO_MODEM_RESPONSE_READER_H_
#define KAVRO_MODEM_RESPONSE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/timer.h"

namespace kavro {

/// The modem phases collect into a buffer of this size.
inline constexpr size_t kResponseBufferSize = 100;

/// The insert position of a response buffer is 8 bits wide; it stops here
/// rather than wrapping.
inline constexpr unsigned kMaxResponseIndex = 255;

/// One answer buffer. The text keeps its contents from one wait to the next
/// until a wait (or its owner) empties it, so that waits may add to what
/// earlier waits collected. CR and LF are never kept.
class ResponseReader {
 public:
  /// What a full buffer does with a further character.
  enum class WhenFull {
    kKeepFirst,   // drops it: the buffer keeps the first characters
    kKeepLatest,  // drops the oldest: an answer late in a long text is still seen
  };

  explicit ResponseReader(size_t size = kResponseBufferSize,
                          WhenFull when_full = WhenFull::kKeepFirst)
      : size_(size), when_full_(when_full) {}

  /// The characters kept since the buffer was last emptied, in arrival order.
  const std::string& text() const { return text_; }
  /// Where (from 1) the next kept character goes: the count kept since the
  /// buffer was emptied, plus 1, stopping at kMaxResponseIndex.
  unsigned index() const { return index_; }
  /// The last character read from the modem, CR and LF included; 0 before
  /// the first.
  int last_char() const { return last_char_; }
  /// The timer of the wait under way, or of the last one.
  EventTimer& timer() { return timer_; }
  const EventTimer& timer() const { return timer_; }

  /// Empties the text; the next character goes to position 1.
  void Empty() {
    text_.clear();
    index_ = 1;
  }
  /// Replaces the text with |text| (as much of it as fits), as if its
  /// characters had just been kept.
  void Assign(std::string_view text);
  /// Takes |c| as read from the modem: it becomes the last character and,
  /// unless it is CR or LF, is kept as the full-buffer rule says.
  void Take(uint8_t c);

 private:
  size_t size_;
  WhenFull when_full_;
  std::string text_;
  unsigned index_ = 1;
  EventTimer timer_;
  int last_char_ = 0;
};

}  // namespace kavro

#endif  // KAVRO_MODEM_RESPONSE_READER_H_
