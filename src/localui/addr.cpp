#include "localui/addr.h"

#include <algorithm>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/gofmt.h"
#include "localui/internal.h"

namespace lapwright::localui {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Drops any run of either bracket at both ends, matched or not, so "[::1" also becomes "::1". The
// result points into the caller's text.
std::string_view StripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

base::Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return base::Errorf("{}", why);
  return base::Errorf("address {}: {}", addr, why);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  std::string_view host;
  std::size_t j = 0, k = 0;
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddrError(hostport, "missing port in address"));
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return base::Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return base::Fail(AddrError(hostport, "missing port in address"));
    // The last colon must directly follow the bracket: "[::1]:80" has end 4 and i 5. In
    // "[::1]:80:90" i is 8, so there are too many colons. Reading end + 1 is in range because a
    // closing bracket at the end has already returned.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return base::Fail(AddrError(hostport, "too many colons in address"));
      return base::Fail(AddrError(hostport, "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return base::Fail(AddrError(hostport, "too many colons in address"));
  }
  // j and k start past the accepted bracket pair, so only stray brackets are found; without a pair
  // both are 0 and the whole text is searched.
  if (hostport.find('[', j) != std::string_view::npos) return base::Fail(AddrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', k) != std::string_view::npos) return base::Fail(AddrError(hostport, "unexpected ']' in address"));
  return std::pair<std::string, std::string>{std::string(host), std::string(hostport.substr(i + 1))};
}

base::Result<std::string> isLoopbackAddr(std::string_view addr) {
  const std::string_view trimmed = internal::TrimSpace(addr);
  auto parts = splitHostPort(trimmed);
  if (!parts) {
    return base::Fail(base::Wrapf(parts.error(), "invalid --addr {} (expected loopback host:port): {}",
                                  base::Quote(addr), parts.error()));
  }
  const std::string host = Lower(StripBrackets(parts->first));
  if (host == "localhost") return host;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) {
    if ((v4->to_uint() >> 24) == 127) return v4->to_string();
  } else if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return v6->to_string();
    if (v6->is_v4_mapped()) {
      const auto b = v6->to_bytes();
      const boost::urls::ipv4_address mapped(boost::urls::ipv4_address::bytes_type{{b[12], b[13], b[14], b[15]}});
      if (b[12] == 127) return mapped.to_string();
    }
  }
  // An empty host, as in ":8080", also ends here.
  return base::Failf("refusing non-loopback --addr {} (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)",
                     base::Quote(addr));
}

bool isLoopbackHostname(std::string_view host) {
  const std::string h = Lower(StripBrackets(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

}  // namespace lapwright::localui
