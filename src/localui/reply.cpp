// Replies, body reading and small text helpers shared by the handlers.

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"
#include "localui/internal.h"

namespace lapwright::localui::internal {

// Unicode white space, as every other package trims.
std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

// Only the 26 ASCII capitals change. Bytes from 0x80 up pass through, so UTF-8 sequences stay
// whole and the result does not depend on the locale.
std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

void writeJSON(httplib::Response& res, int status, std::string_view json) {
  res.status = status;
  std::string body(json);
  body += '\n';
  res.set_content(body, "application/json; charset=utf-8");
}

void writeErr(httplib::Response& res, int status, std::string_view msg) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(msg);
  w.EndObject();
  // Should the writer refuse the message, the reply is an empty object and the status alone
  // carries the failure.
  writeJSON(res, status, std::move(w).Finish().value_or("{}"));
}

void closeAfterReply(httplib::Response& res) {
  // httplib adds a header rather than replacing one, and this can run twice for a request:
  // readBody calls it on an oversized Content-Length, then guardAndRoute again because the body
  // was left unread.
  if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
}

bool hasBody(const httplib::Request& req) {
  if (ToLower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  const std::string cl(TrimSpace(req.get_header_value("Content-Length")));
  // Anything but an exact "0" counts as a body, so a malformed length still reaches the digit
  // check in readBody.
  return !cl.empty() && cl != "0";
}

base::Result<std::string> readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                                   std::size_t limit, httplib::Response& res) {
  std::string body;
  if (reader == nullptr || !hasBody(req)) return body;
  const std::string cl(TrimSpace(req.get_header_value("Content-Length")));
  if (!cl.empty()) {
    std::uint64_t declared = 0;
    for (char c : cl) {
      // Stopping once the value exceeds 2^40 keeps the next multiplication near 1.1e13 at most,
      // far from overflowing 64 bits.
      if (c < '0' || c > '9' || declared > (std::uint64_t{1} << 40)) {
        closeAfterReply(res);
        return base::Failf("invalid Content-Length {}", cl);
      }
      declared = declared * 10 + static_cast<unsigned>(c - '0');
    }
    // Refused before a byte of it is read; the connection is then closed, as
    // the rest of the body is still on its way.
    if (declared > limit) {
      closeAfterReply(res);
      return base::Failf("http: request body too large");
    }
    body.reserve(static_cast<std::size_t>(declared));
  }
  bool tooLarge = false;
  const bool ok = (*reader)([&](const char* data, std::size_t n) {
    // A chunked body declares no length, so the limit is checked again for each piece. A body of
    // exactly `limit` bytes passes.
    if (body.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Tested before `ok`, because stopping the reader also makes it report failure, which would read
  // as an unexpected EOF.
  if (tooLarge) {
    closeAfterReply(res);
    return base::Failf("http: request body too large");
  }
  if (!ok) {
    closeAfterReply(res);
    return base::Failf("unexpected EOF");
  }
  return body;
}

bool discardBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit) {
  const std::string cl(TrimSpace(req.get_header_value("Content-Length")));
  // Eighteen digits always fit in 64 bits, so strtoull cannot overflow on a plain number.
  if (!cl.empty() && (cl.size() > 18 || std::strtoull(cl.c_str(), nullptr, 10) > limit)) return false;
  if (req.is_multipart_form_data()) return false;  // httplib would parse it, not hand it over
  std::size_t seen = 0;
  return reader([&](const char*, std::size_t n) {
    seen += n;
    return seen <= limit;
  });
}

std::string fileExtension(std::string_view name) {
  // Looking for dots and separators together finds whichever comes last: "a.b/c" stops at the
  // slash and has no extension.
  const std::size_t at = name.find_last_of("./\\");
  if (at == std::string_view::npos || name[at] != '.') return {};
  return ToLower(name.substr(at));
}

bool tokenEquals(std::string_view got, std::string_view want) {
  // An empty `want` matches nothing, not even an empty `got`.
  if (got.size() != want.size() || want.empty()) return false;
  return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace lapwright::localui::internal
