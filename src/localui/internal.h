#pragma once
// Helpers shared by the studio's source files; not for other packages.

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/error.h"
#include "base/json_writer.h"

namespace lapwright::localui::internal {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);

// A JSON reply: compact JSON and one newline, as application/json.
void writeJSON(httplib::Response& res, int status, std::string_view json);
// The studio's only error form: {"error": msg}.
void writeErr(httplib::Response& res, int status, std::string_view msg);
// For replies sent before the request body was read to its end: the client is
// told, and the connection is not reused for a next request.
void closeAfterReply(httplib::Response& res);

// The request body, read through reader when one is given. A request with
// neither Content-Length nor chunked encoding has no body. More than `limit`
// bytes fail with Go's "http: request body too large".
[[nodiscard]] base::Result<std::string> readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                                                 std::size_t limit, httplib::Response& res);

// Reads and drops a body of at most `limit` bytes; false when it is larger
// (nothing more is read) or cannot be read.
bool discardBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit);

// True when the request announces a body (Content-Length above 0 or chunked).
bool hasBody(const httplib::Request& req);

// ".ktb" from "C:\x\Session.KTB": from the last "." of the last path element,
// lower-cased; empty when there is none.
std::string fileExtension(std::string_view name);

// Constant-time comparison after a length check.
bool tokenEquals(std::string_view got, std::string_view want);

}  // namespace lapwright::localui::internal
