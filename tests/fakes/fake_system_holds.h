// A scripted logind and ModemManager for the phases' tests.
#ifndef KAVRO_TESTS_FAKES_FAKE_SYSTEM_HOLDS_H_
#define KAVRO_TESTS_FAKES_FAKE_SYSTEM_HOLDS_H_

#include <array>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "platform/system/system_holds.h"

namespace kavro {

/// Answers as the test sets it up and writes every call to |calls|
/// ("awake WHY", "release awake", "take UID", "return UID").
class FakeSystemHolds : public SystemHolds {
 public:
  HoldResult KeepAwake(const std::string&, const std::string& why) override {
    calls.push_back("awake " + why);
    awake = awake_answer.kind == HoldResult::kHeld;
    return awake_answer;
  }
  void ReleaseAwake() override {
    calls.push_back("release awake");
    awake = false;
  }
  bool KeptAwake() const override { return awake; }
  std::string PortDevice(int index) override { return views[index].device; }
  DeviceManagerView LookUpPort(int index) override { return views[index]; }
  HoldResult TakeDevice(const std::string& uid) override {
    calls.push_back("take " + uid);
    if (refuse.count(uid) != 0) return {HoldResult::kRefused, "no such device"};
    taken.insert(uid);
    return {HoldResult::kHeld, "inhibited"};
  }
  std::string ReturnDevice(const std::string& uid) override {
    calls.push_back("return " + uid);
    taken.erase(uid);
    return "uninhibited";
  }

  std::array<DeviceManagerView, kComPortCount> views;
  HoldResult awake_answer{HoldResult::kHeld, "held"};
  std::set<std::string> refuse;  // the ids that ModemManager keeps
  bool awake = false;
  std::set<std::string> taken;
  std::vector<std::string> calls;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_SYSTEM_HOLDS_H_
