// A COM port's number, 1 to 4, and every form it is written in: the digit
// the user types, the index of the port tables, the number and the name.
#ifndef KAVRO_PLATFORM_SERIAL_COM_PORT_NUMBER_H_
#define KAVRO_PLATFORM_SERIAL_COM_PORT_NUMBER_H_

#include <string>

namespace kavro {

/// The number of COM ports, COM 1 to COM 4.
inline constexpr int kComPortCount = 4;

/// One COM port's number. Made from any of its forms; a number outside 1 to
/// 4 is kept as it is, and valid() tells.
class ComPortNumber {
 public:
  /// COM |number|, 1 to 4.
  constexpr explicit ComPortNumber(int number) : number_(number) {}
  /// From the digit '1' to '4'.
  static constexpr ComPortNumber OfDigit(char digit) { return ComPortNumber(digit - '0'); }
  /// From the index 0 to 3.
  static constexpr ComPortNumber OfIndex(int index) { return ComPortNumber(index + 1); }

  constexpr bool valid() const { return number_ >= 1 && number_ <= kComPortCount; }
  constexpr int number() const { return number_; }
  constexpr int index() const { return number_ - 1; }
  constexpr char digit() const { return static_cast<char>('0' + number_); }
  /// "COM1".
  std::string name() const { return "COM" + std::to_string(number_); }
  /// The variable that names its device: "KAVRO_COM1".
  std::string setting() const { return "KAVRO_" + name(); }

  constexpr bool operator==(const ComPortNumber&) const = default;

 private:
  int number_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_COM_PORT_NUMBER_H_
