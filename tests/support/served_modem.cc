/*
 * Puts ser2net between the fixture's modem 1 and its port 1: the modem comes first because the
 * server opens its device, and the URL exists only once the server listens.
 */
#include "support/served_modem.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kavro {

ServedModem::ServedModem(UpgradeFixture& fx, std::vector<std::string> flags,
                         const Ser2netOptions& options)
    : modem(fx.AddModem(1, std::move(flags))),
      server(std::make_unique<Ser2net>(modem.port(), options)),
      trace(fx.trace_path()) {
  fx.SetPort(1, server->url());
}

ServedModem::~ServedModem() {
  if (::testing::Test::HasFailure()) {
    std::printf("--- trace ---\n%s--- ser2net ---\n%s\n", ReadFileBytes(trace).c_str(),
                server->Output().c_str());
  }
}

}  // namespace kavro
