/*
 * Keeps a screen as rows of blank-padded text with a cursor counted from 1, and beside it a
 * running transcript. Output goes through Write into Put, which fills one cell at a time and calls
 * EndLine to wrap. Input comes from two queues, and Row and Screen strip the padding for
 * comparison.
 */
#include "fakes/fake_console.h"

#include <stdexcept>

#include "platform/text.h"
#include "status/status.h"

namespace kavro {

FakeConsole::FakeConsole(ExitChain* exits) : exits_(exits) {
  for (std::string& row : screen_) row.assign(kScreenColumns, ' ');
}

void FakeConsole::Clear() {
  for (std::string& row : screen_) row.assign(kScreenColumns, ' ');
  column_ = 1;
  row_ = 1;
  ++clears;
  transcript += "<clear>";
}

void FakeConsole::MoveTo(int column, int row) {
  column_ = column;
  row_ = row;
}

void FakeConsole::Put(char c) {
  // A full row leaves the cursor at column 81. The wrap waits for the next character, so filling
  // the bottom row exactly does not scroll the screen.
  if (column_ > kScreenColumns) EndLine();
  screen_[row_ - 1][column_ - 1] = c;
  ++column_;
}

void FakeConsole::Write(std::string_view text) {
  transcript += text;
  for (char c : text) Put(c);
}

void FakeConsole::WriteOutside(std::string_view text) { Write(VisibleText(text)); }

void FakeConsole::EndLine() {
  transcript += '\n';
  column_ = 1;
  if (row_ < kScreenRows) {
    ++row_;
  } else {
    for (int r = 0; r + 1 < kScreenRows; ++r) screen_[r] = screen_[r + 1];
    screen_[kScreenRows - 1].assign(kScreenColumns, ' ');
  }
}

bool FakeConsole::KeyWaiting() { return !typed_ahead.empty() || !keys.empty(); }

int FakeConsole::ReadKey() {
  // Runs before the queues are looked at, so the hook may supply the very key this call returns.
  if (before_read) before_read();
  if (!typed_ahead.empty()) {
    const int key = typed_ahead.front();
    typed_ahead.pop_front();
    return key;
  }
  if (keys.empty()) {
    if (exits_ != nullptr) exits_->FailIo(kIoInputEnded, "", "", "the keyboard input ended");
    throw std::logic_error("FakeConsole: ReadKey with no key left");
  }
  int key = keys.front();
  keys.pop_front();
  return key;
}

void FakeConsole::Type(const std::string& text) {
  for (char c : text) keys.push_back(static_cast<unsigned char>(c));
}

void FakeConsole::TypeAhead(const std::string& text) {
  for (char c : text) typed_ahead.push_back(static_cast<unsigned char>(c));
}

std::string FakeConsole::Row(int row) const {
  std::string text = screen_[row - 1];
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string FakeConsole::At(int column, int row, int length) const {
  return screen_[row - 1].substr(column - 1, length);
}

std::string FakeConsole::Screen() const {
  std::string all;
  for (int r = 1; r <= kScreenRows; ++r) all += Row(r) + "\n";
  all.erase(all.find_last_not_of('\n') + 1);
  return all;
}

}  // namespace kavro
