#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace lapwright::platform {
namespace {

// A port is a decimal number up to 65535; anything else is refused rather
// than cut to 16 bits by the resolver (99999 would become 34463).
TEST(ListenTCP, PortsOutsideTheRangeAreRefused) {
  struct Row {
    const char* name;
    const char* port;
  };
  const Row refused[] = {
      {"one past the top", "65536"},
      {"wraps to 34463", "99999"},
      {"six digits", "100000"},
      {"negative", "-1"},
      {"a service name", "http"},
      {"trailing junk", "80x"},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    auto l = ListenTCP("127.0.0.1", r.port);
    ASSERT_FALSE(l.has_value()) << l->address;
    EXPECT_EQ(l.error().message(), std::string("listen tcp 127.0.0.1:") + r.port + ": address " + r.port + ": invalid port");
  }

  // Any free port; the listener reports the one really bound.
  auto any = ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_TRUE(any->address.starts_with("127.0.0.1:")) << any->address;
  EXPECT_NE(any->address, "127.0.0.1:0");
  CloseSocket(any->handle);
}

}  // namespace
}  // namespace lapwright::platform
