// The screen of a console whose output is a log: a file, a pipe, a CI job.
#ifndef KAVRO_PLATFORM_CONSOLE_LOG_SCREEN_H_
#define KAVRO_PLATFORM_CONSOLE_LOG_SCREEN_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console/console.h"

namespace kavro {

/// Keeps the 80 x 25 screen the program draws and writes it out as plain
/// lines of text, one per row, so that the log reads like the screens the
/// user would have seen, without any control sequence.
///
/// - A row is written out once the program has finished with it: when the
///   cursor leaves the row (a move to another row, a line end, a wrap past
///   column 80) or moves back over it (a move to a column at or before the
///   cursor's on the same row). Trailing blanks are dropped; a line end on a
///   row with nothing written gives an empty line.
/// - A row the program rewrites after it was written out (a progress count
///   redrawn in place) is written out again only with new text, and at most
///   once in kRewriteIntervalMs: the rows rewritten in place are held back and
///   written out together, in row order, when the program comes back to a row
///   it has redrawn since the last such point (so a pair of counts drawn one
///   after the other always shows from the same pass) and the interval has
///   run out.
/// - Rows held back always come out before any later row appears, at Clear
///   and at Flush, so the log always ends with the latest content and keeps
///   the order in which the rows were drawn.
/// - Clear writes out what is held back and then an empty line, when the
///   screen it ends showed anything, so each screen stands apart.
/// - A line end on row 25 scrolls the screen up, as the screen does.
class LogScreen {
 public:
  static constexpr int64_t kRewriteIntervalMs = 1000;

  /// |now_ms| gives a monotonic time in milliseconds.
  explicit LogScreen(std::function<int64_t()> now_ms);

  void Clear();
  void MoveTo(int column, int row);
  void Write(std::string_view text);
  void EndLine();
  /// Writes out every row whose latest text has not been written out, the
  /// row under the cursor included (a prompt before a key is awaited; the end
  /// of the run).
  void Flush();

  /// The lines written out so far, each ending in '\n'; taken away.
  std::string TakeOutput();

 private:
  struct Row {
    std::string cells = std::string(kScreenColumns, ' ');
    bool touched = false;  // written to since it was last written out
    bool shown = false;    // written out since the last Clear
    std::string shown_text;
    bool redrawn = false;  // touched since the last point of writing out held rows
  };

  void Leave(int row);
  bool HeldBack(const Row& row) const;
  void WriteOutHeld();
  void WriteOut(Row& row);
  void Scroll();
  static std::string Trimmed(const std::string& cells);

  std::function<int64_t()> now_ms_;
  std::array<Row, kScreenRows> rows_;
  int column_ = 1;
  int row_ = 1;
  bool screen_shown_ = false;  // anything written out since the last Clear
  bool held_written_ = false;
  int64_t held_written_ms_ = 0;
  std::string output_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CONSOLE_LOG_SCREEN_H_
