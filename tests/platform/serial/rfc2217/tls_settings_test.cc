#include "platform/serial/rfc2217/tls_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kavro {
namespace {

// A port's own setting wins over the default; an empty one counts as unset.
TEST(TlsSettings, APortsOwnSettingWinsOverTheDefault) {
  const std::map<std::string, std::string> environment = {
      {"KAVRO_TLS_CA", "/etc/kavro/ca.pem"},          {"KAVRO_TLS_CERT", "/etc/kavro/client.pem"},
      {"KAVRO_COM2_TLS_CA", "/etc/kavro/lab-ca.pem"}, {"KAVRO_COM2_TLS_CERT", ""},
      {"KAVRO_COM3_TLS_NAME", "ts3.lab.example"},
  };
  auto read = [&](const char* variable) -> const char* {
    auto it = environment.find(variable);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  const struct {
    int com;
    const char *ca, *ca_variable, *cert, *name;
  } kCases[] = {
      {1, "/etc/kavro/ca.pem", "KAVRO_TLS_CA", "/etc/kavro/client.pem", ""},
      {2, "/etc/kavro/lab-ca.pem", "KAVRO_COM2_TLS_CA", "/etc/kavro/client.pem", ""},
      {3, "/etc/kavro/ca.pem", "KAVRO_TLS_CA", "/etc/kavro/client.pem", "ts3.lab.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.com);
    const TlsSettings settings = TlsSettingsFor(c.com, read);
    EXPECT_EQ(settings.ca.value, c.ca);
    EXPECT_EQ(settings.ca.variable, c.ca_variable);
    EXPECT_EQ(settings.cert.value, c.cert);
    EXPECT_EQ(settings.key.value, "");
    EXPECT_EQ(settings.name.value, c.name);
  }
}

}  // namespace
}  // namespace kavro
