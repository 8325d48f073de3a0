// Keeps the output readable when it goes to a file or a pipe instead of a
// screen.
#include "platform/console/log_screen.h"

#include <utility>

namespace kavro {

LogScreen::LogScreen(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

std::string LogScreen::Trimmed(const std::string& cells) {
  size_t end = cells.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : cells.substr(0, end + 1);
}

bool LogScreen::HeldBack(const Row& row) const {
  return row.shown && row.touched && Trimmed(row.cells) != row.shown_text;
}

void LogScreen::WriteOut(Row& row) {
  row.shown_text = Trimmed(row.cells);
  output_ += row.shown_text;
  output_ += '\n';
  row.shown = true;
  row.touched = false;
  screen_shown_ = true;
}

void LogScreen::WriteOutHeld() {
  for (Row& row : rows_) {
    if (HeldBack(row)) WriteOut(row);
    // Drawn again with the same text: nothing new to show.
    if (row.shown) row.touched = false;
  }
}

// The program is done with |row| for now. A row never written out goes out at
// once, after whatever is held back from earlier rows; a rewritten row waits
// for the next point where held rows go out.
void LogScreen::Leave(int row) {
  Row& left = rows_[row - 1];
  if (!left.touched || left.shown) return;
  WriteOutHeld();
  WriteOut(left);
}

void LogScreen::Clear() {
  Flush();
  if (screen_shown_) output_ += '\n';
  rows_ = {};
  column_ = 1;
  row_ = 1;
  screen_shown_ = false;
  held_written_ = false;
}

void LogScreen::MoveTo(int column, int row) {
  // A position off the screen goes to its edge, as on the terminal.
  row = row < 1 ? 1 : (row > kScreenRows ? kScreenRows : row);
  column = column < 1 ? 1 : (column > kScreenColumns ? kScreenColumns : column);
  if (row != row_ || column <= column_) Leave(row_);
  Row& target = rows_[row - 1];
  if (target.redrawn) {
    // Back at a row drawn since the last point: one pass of the redrawn rows
    // is complete, so what is held back is consistent.
    int64_t now = now_ms_();
    if (!held_written_ || now - held_written_ms_ >= kRewriteIntervalMs) {
      bool any = false;
      for (const Row& r : rows_) any = any || HeldBack(r);
      if (any) {
        WriteOutHeld();
        held_written_ = true;
        held_written_ms_ = now;
      }
    }
    for (Row& r : rows_) r.redrawn = false;
  }
  column_ = column;
  row_ = row;
}

void LogScreen::Write(std::string_view text) {
  for (char c : text) {
    if (column_ > kScreenColumns) EndLine();
    Row& row = rows_[row_ - 1];
    row.cells[column_ - 1] = c;
    row.touched = true;
    row.redrawn = true;
    ++column_;
  }
}

void LogScreen::EndLine() {
  Row& row = rows_[row_ - 1];
  row.touched = true;
  row.redrawn = true;
  Leave(row_);
  column_ = 1;
  if (row_ < kScreenRows) {
    ++row_;
  } else {
    Scroll();
  }
}

void LogScreen::Scroll() {
  for (int r = 0; r + 1 < kScreenRows; ++r) rows_[r] = std::move(rows_[r + 1]);
  rows_[kScreenRows - 1] = Row();
  for (Row& r : rows_) r.redrawn = false;
}

void LogScreen::Flush() {
  WriteOutHeld();
  for (int r = 1; r <= kScreenRows; ++r) {
    Row& row = rows_[r - 1];
    if (row.touched && !row.shown) WriteOut(row);
  }
}

std::string LogScreen::TakeOutput() { return std::exchange(output_, std::string()); }

}  // namespace kavro
