#pragma once
// Pieces of the update code shared between its files and reached by its
// tests; not for other packages.

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "updater/updater.h"

namespace lapwright::updater::internal {

// The base URL as requests use it: trimmed, every trailing "/" removed.
std::string TrimBaseURL(std::string_view base_url);
std::string_view TrimSpace(std::string_view s);

// Decoding of the service's documents, keys matched ignoring ASCII case
// (the last matching member wins), unknown members ignored, null members
// leaving a field empty.
[[nodiscard]] base::Result<VersionInfo> DecodeVersionInfo(std::string_view text);
[[nodiscard]] base::Result<Manifest> DecodeManifest(std::string_view text);

// The members of a signed manifest: `manifest` as the exact bytes it has in
// the document (empty when absent), `signature` as decoded text.
struct SignedManifest {
  std::string_view Manifest;
  std::string Signature;
};
[[nodiscard]] base::Result<SignedManifest> DecodeSignedManifest(std::string_view text);

// The file operations of the swap, replaceable so tests can make one of them
// fail at the worst moment.
struct SwapOps {
  std::function<base::Result<void>(const std::string& from, const std::string& to)> rename;
  std::function<base::Result<void>(const std::string& path, unsigned mode)> chmod;
};
SwapOps DefaultSwapOps();

[[nodiscard]] base::Result<UpdateResult> SelfUpdateWith(const base::Context& ctx, const Options& opts,
                                                        const SwapOps& ops);

}  // namespace lapwright::updater::internal
