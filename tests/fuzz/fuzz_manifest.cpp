// Update-service replies. The first input byte picks how the rest is used:
//   mode 0: a whole signed-manifest document, verified under a fixed key;
//   mode 1: a version-endpoint reply;
//   otherwise: a manifest payload that this target embeds in a signed
//   document (key spelling, member order and spacing chosen by the mode)
//   and signs, so the payload decoder is reached and the exact-bytes rule
//   is checked: a payload that is one JSON value must always verify.
#include <vector>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "updater/internal.h"
#include "updater/updater.h"

using namespace lapwright;

namespace {

// A key of the wrong length first, which must be skipped without error,
// then the fuzz key.
const std::vector<updater::Ed25519PublicKey>& Keys() {
  static const std::vector<updater::Ed25519PublicKey> keys = {
      updater::Ed25519PublicKey(31, 0x42),
      updater::Ed25519PublicKey(fuzz::FuzzKeys().pk.begin(), fuzz::FuzzKeys().pk.end()),
  };
  return keys;
}

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void CheckResult(const base::Result<updater::Manifest>& m) {
  if (!m) {
    LW_FUZZ_EXPECT(!m.error().message().empty());
    return;
  }
  LW_FUZZ_EXPECT(!m->Version.empty() && !m->Files.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const auto text = fuzz::AsText(data + 1, size - 1);
  if (mode == 0) {
    CheckResult(updater::VerifyManifest(text, Keys()));
    return 0;
  }
  if (mode == 1) {
    auto info = updater::internal::DecodeVersionInfo(text);
    if (!info) LW_FUZZ_EXPECT(!info.error().message().empty());
    return 0;
  }

  const std::string_view payload = TrimJSONSpace(text);
  static constexpr std::string_view kKeys[] = {"manifest", "Manifest", "MANIFEST", "mAnIfEsT"};
  const std::string_view key = kKeys[mode & 3];
  const std::string colon = (mode & 4) ? " :\n " : ":";
  const std::string sig = "\"signature\"" + colon + "\"" + fuzz::FuzzSignHex(payload) + ((mode & 8) ? "\\n\"" : "\"");
  std::string doc = "{";
  if (mode & 16) doc += "\"other\":{\"manifest\":[1,{\"x\":\"}]\"}],\"signature\":\"00\"},";
  if (mode & 32) doc += sig + ",";
  doc += "\"" + std::string(key) + "\"" + colon + std::string(payload);
  if (!(mode & 32)) doc += "," + sig;
  doc += (mode & 64) ? "}\n" : "}";

  auto m = updater::VerifyManifest(doc, Keys());
  CheckResult(m);
  boost::json::error_code ec;
  (void)boost::json::parse(boost::json::string_view(payload.data(), payload.size()), ec);
  if (!ec && !payload.empty()) {
    // The document is well formed, so the signed bytes must be found exactly.
    LW_FUZZ_EXPECT(m.has_value() || m.error().message() != "manifest Ed25519 signature verification failed");
    LW_FUZZ_EXPECT(m.has_value() || m.error().message().rfind("decode signed manifest", 0) != 0);
  }
  return 0;
}
