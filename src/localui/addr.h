#pragma once
// Loopback address checks shared by the studio command and the request guard.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lapwright::localui {

// Go's net.SplitHostPort: "host:port" or "[host]:port" into its parts; the
// port is not examined. Errors read "address ADDR: missing port in address".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// The --addr check of the studio command: the canonical host text when the
// host is localhost or a loopback IP literal (127.x.y.z, ::1).
[[nodiscard]] base::Result<std::string> isLoopbackAddr(std::string_view addr);

// The guard's host test: without surrounding brackets and in lower case,
// exactly 127.0.0.1, localhost or ::1.
bool isLoopbackHostname(std::string_view host);

}  // namespace lapwright::localui
