#pragma once
// The build's version and update settings, and version comparison.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lapwright::version {

// The program's version ("0.1.1" in this build).
extern const std::string Version;
// Default base URL of the update service.
extern const std::string DefaultWorkerURL;
// Release Ed25519 public keys, hex, as built in.
std::vector<std::string> ReleasePublicKeysHex();

}  // namespace lapwright::version
