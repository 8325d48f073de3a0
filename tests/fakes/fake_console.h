// A console that keeps an 80 x 25 screen in memory and takes its keys from a
// list the test gives.
#ifndef KAVRO_TESTS_FAKES_FAKE_CONSOLE_H_
#define KAVRO_TESTS_FAKES_FAKE_CONSOLE_H_

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/process/process.h"

namespace kavro {

class FakeConsole : public Console {
 public:
  /// When the keys run out, ReadKey ends the run through |exits| as the real
  /// console does at the end of its input (null: it throws std::logic_error).
  explicit FakeConsole(ExitChain* exits = nullptr);

  void Clear() override;
  void MoveTo(int column, int row) override;
  void Write(std::string_view text) override;
  void WriteOutside(std::string_view text) override;
  void EndLine() override;
  bool KeyWaiting() override;
  int ReadKey() override;
  void SetBreakCheck(bool on) override { break_check = on; }
  /// Drops the keys typed ahead; the queued keys stand for keys typed after
  /// each question: kept.
  void DiscardTypeAhead() override {
    ++discards;
    typed_ahead.clear();
  }
  WakeSource KeyWake() override { return key_wake; }
  bool WritesLog() const override { return log_mode; }
  /// What the screen showed at the last Flush: the transcript up to then.
  void Flush() override { flushed = transcript; }
  std::string flushed;
  bool log_mode = false;  // the screen as a log would show it

  /// Queues keys; "\r" is Enter. An extended key is two values: 0, scan code.
  void Type(const std::string& keys);
  void TypeKey(int key) { keys.push_back(key); }
  /// Keys typed before the next question (see |typed_ahead|).
  void TypeAhead(const std::string& keys_typed);

  /// Row |row| (from 1), trailing blanks removed.
  std::string Row(int row) const;
  /// The text at |column|, |row| of |length| characters.
  std::string At(int column, int row, int length) const;
  /// The whole screen, rows joined with '\n', trailing blanks and empty rows
  /// removed.
  std::string Screen() const;

  int column() const { return column_; }
  int row() const { return row_; }

  std::deque<int> keys;
  /// Keys typed while the program worked, before its next question: read
  /// before |keys| unless DiscardTypeAhead drops them first.
  std::deque<int> typed_ahead;
  bool break_check = true;
  /// What KeyWake gives.
  WakeSource key_wake;
  int clears = 0;
  int discards = 0;  // DiscardTypeAhead calls
  /// Every Write, WriteOutside and EndLine in order ("\n" for a line end), so a
  /// test can tell that a key produced no output.
  std::string transcript;
  /// Called before each ReadKey takes a key (a test reacts to a prompt).
  std::function<void()> before_read;

 private:
  void Put(char c);
  ExitChain* exits_;
  std::array<std::string, kScreenRows> screen_;
  int column_ = 1;
  int row_ = 1;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_CONSOLE_H_
