#include "version/version.h"

#include "version/build_settings.h"

namespace lapwright::version {

const std::string Version = build::kVersion;
const std::string DefaultWorkerURL = build::kDefaultWorkerURL;

std::vector<std::string> ReleasePublicKeysHex() {
  std::vector<std::string> keys;
  std::string current;
  for (const char* p = build::kReleasePublicKeysHex;; ++p) {
    if (*p == ';' || *p == ',' || *p == '\0') {
      if (!current.empty()) keys.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      current.push_back(*p);
    }
  }
  return keys;
}

}  // namespace lapwright::version
