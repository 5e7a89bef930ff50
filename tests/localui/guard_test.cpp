// The request guard against other pages in the same browser and other local
// programs: every refusal is a 403 (or the route's 404/405) with its exact
// message, and nothing it refuses changes the studio's state.

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "harness.h"

namespace lapwright::localui::testing {
namespace {

// Drives a running studio over raw loopback HTTP and pins down which requests its guard refuses,
// which it lets through, and what a refusal looks like on the wire. The tables pair a request with
// its expected outcome, and a loop sends each row, so a new case is normally a new row. The
// fixture signs in while its studio is constructed, which spends the launch token; the launch
// tests pass openSession=false and make the exchange themselves. The remaining tests cover the
// page's headers, the config defaults, and what becomes of an unread body on a kept-alive
// connection.
struct GuardRow {
  const char* name;
  // Fields a row leaves out keep the defaults of Request: a GET with the right Host, the session
  // cookie and, on POST, the CSRF header. A row therefore spells out only what differs from a
  // request of the studio page.
  Request request;
  int status;
  // Compared with the error member of the JSON body. The HEAD row leaves it empty, as its body is
  // not looked at.
  const char* error;
};

class StudioGuard : public ::testing::Test {
 protected:
  // Declared before studio, because members are built in this order and destroyed in reverse: the
  // path must exist for the Config, and the studio must have stopped before its folder is removed.
  TempDir out;
  Studio studio{Config{.OutDir = out.path()}};
};

TEST_F(StudioGuard, RefusesWhatDoesNotComeFromTheStudioPage) {
  const std::string port = std::to_string(studio.port());
  Studio earlier;  // another run: its tokens mean nothing here
  const std::string demo = "/api/demo";
  // Rows with a Host or Cookie of their own switch the default one off, since Compose would
  // otherwise send both. The Origin and Sec-Fetch-Site rows keep the valid cookie, which shows
  // that a good session does not make up for a foreign page.
  const std::vector<GuardRow> rows = {
      {"no Host header", {.target = "/api/status", .host = false}, 403, "forbidden Host header"},
      {"empty Host", {.target = "/api/status", .headers = {{"Host", ""}}, .host = false}, 403, "forbidden Host header"},
      {"private-network Host", {.target = "/api/status", .headers = {{"Host", "192.168.1.20:" + port}}, .host = false},
       403, "forbidden Host header"},
      {"DNS-rebinding name", {.target = "/api/status", .headers = {{"Host", "rebind.attacker.test:" + port}}, .host = false},
       403, "forbidden Host header"},
      {"loopback-looking name", {.method = "POST", .target = demo, .headers = {{"Host", "127.0.0.1.evil.test:" + port}}, .host = false},
       403, "forbidden Host header"},
      {"other loopback address", {.target = "/api/status", .headers = {{"Host", "127.0.0.2:" + port}}, .host = false},
       403, "forbidden Host header"},
      {"all-interfaces Host", {.target = "/api/status", .headers = {{"Host", "0.0.0.0:" + port}}, .host = false},
       403, "forbidden Host header"},
      {"foreign Origin", {.method = "POST", .target = demo, .headers = {{"Origin", "https://evil.test"}}}, 403,
       "forbidden Origin header"},
      {"null Origin", {.method = "POST", .target = demo, .headers = {{"Origin", "null"}}}, 403, "forbidden Origin header"},
      {"file Origin", {.target = "/api/status", .headers = {{"Origin", "file://"}}}, 403, "forbidden Origin header"},
      {"localhost Origin for a 127.0.0.1 Host", {.target = "/api/status", .headers = {{"Origin", "http://localhost:" + port}}},
       403, "forbidden Origin header"},
      {"Origin on another port", {.target = "/api/status", .headers = {{"Origin", "http://127.0.0.1:1"}}}, 403,
       "forbidden Origin header"},
      {"Origin with a foreign scheme", {.target = "/api/status", .headers = {{"Origin", "ftp://127.0.0.1:" + port}}}, 403,
       "forbidden Origin header"},
      {"cross-site fetch", {.method = "POST", .target = demo, .headers = {{"Sec-Fetch-Site", " Cross-Site "}}}, 403,
       "forbidden cross-site request"},
      {"no session cookie", {.target = "/api/status", .cookie = false}, 403, "missing or invalid studio session"},
      {"no cookie on POST", {.method = "POST", .target = demo, .cookie = false}, 403, "missing or invalid studio session"},
      {"forged cookie", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=00000000000000000000000000000000"}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"cookie of an earlier run", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=" + earlier.Session()}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"cookie one character short", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=" + studio.Session().substr(1)}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"session under another cookie name", {.target = "/api/status", .headers = {{"Cookie", "session=" + studio.Session()}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"launch token as the cookie", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=" + studio.server().LaunchToken()}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"several cookies of the name, none right", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=x; lapwright_session=" + earlier.Session()}, {"Cookie", "lapwright_session="}}, .cookie = false},
       403, "missing or invalid studio session"},
      {"wrong launch token", {.target = "/?token=deadbeef", .cookie = false}, 403, "invalid launch token"},
      {"wrong launch token with a valid cookie", {.target = "/?token=deadbeefdeadbeefdeadbeefdeadbeef"}, 403, "invalid launch token"},
      {"launch token of an earlier run", {.target = "/?token=" + earlier.server().LaunchToken(), .cookie = false}, 403,
       "invalid launch token"},
      {"CSRF token offered as launch token", {.target = "/?token=" + studio.server().CSRFToken(), .cookie = false}, 403,
       "invalid launch token"},
      {"POST without CSRF header", {.method = "POST", .target = demo, .csrf = false}, 403, "missing or invalid CSRF token"},
      {"POST with a wrong CSRF header", {.method = "POST", .target = demo, .headers = {{"X-Lapwright-CSRF", "00000000000000000000000000000000"}}, .csrf = false},
       403, "missing or invalid CSRF token"},
      {"launch token as CSRF header", {.method = "POST", .target = demo, .headers = {{"X-Lapwright-CSRF", studio.server().LaunchToken()}}, .csrf = false},
       403, "missing or invalid CSRF token"},
      {"export without CSRF header", {.method = "POST", .target = "/api/export", .body = "{}", .csrf = false}, 403,
       "missing or invalid CSRF token"},
      {"install without CSRF header", {.method = "POST", .target = "/api/update/apply", .csrf = false}, 403,
       "missing or invalid CSRF token"},
      {"GET on a POST route", {.target = demo, .csrf = false}, 405, "method not allowed"},
      {"GET on the install route", {.target = "/api/update/apply"}, 405, "method not allowed"},
      {"POST on a GET route", {.method = "POST", .target = "/api/status"}, 405, "method not allowed"},
      {"DELETE on the page", {.method = "DELETE", .target = "/"}, 405, "method not allowed"},
      {"PUT with a body on a POST route", {.method = "PUT", .target = demo, .body = "{}"}, 405, "method not allowed"},
      {"HEAD on the status route", {.method = "HEAD", .target = "/api/status"}, 405, ""},
      {"trailing slash", {.target = "/api/status/"}, 404, "not found"},
      {"unlisted path", {.target = "/etc/passwd"}, 404, "not found"},
      {"POST to a path with a line break", {.method = "POST", .target = "/api/demo%0D%0A"}, 404, "not found"},
  };
  for (const GuardRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply r = studio.Send(row.request);
    EXPECT_EQ(r.status, row.status);
    // A reply to HEAD has no body, so there is no message to read from it.
    if (row.request.method != "HEAD") {
      EXPECT_EQ(r.Error(), row.error);
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
    // Expected on each row whatever its status, so the 404 and 405 replies must carry these
    // headers just as the 403 ones do.
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    // Header gives "" for a header that is absent, so this line says that no refusal hands out a
    // cookie.
    EXPECT_EQ(r.Header("set-cookie"), "");
  }
  // Nothing refused reached a handler that changes anything.
  const StatusResponse s = studio.server().snapshotStatus();
  // Read from the server object and not over HTTP, so the guard under test cannot colour the
  // answer. Many rows POST to /api/demo, and one that ran in spite of its refusal should show in
  // these fields or in the folder below.
  EXPECT_FALSE(s.has_private);
  EXPECT_FALSE(s.has_public);
  EXPECT_EQ(s.source_kind, "");
  EXPECT_FALSE(platform::Exists(out.path() + "/rst_20261220_watkins_gt3_demo"));
}

// The counterpart of the refusals above: a guard made too strict fails here. The rows fix what is
// tolerated, namely letter case and blanks in Host, a Host without port, a blank Origin, and a
// right cookie standing behind wrong ones of the same name.
TEST_F(StudioGuard, PassesLoopbackNamesAndTheStudioPagesOwnRequests) {
  const std::string port = std::to_string(studio.port());
  const std::vector<std::pair<const char*, Request>> rows = {
      {"localhost in capitals", {.target = "/api/status", .headers = {{"Host", "LocalHost:" + port}}, .host = false}},
      {"bracketed IPv6 loopback", {.target = "/api/status", .headers = {{"Host", "[::1]:" + port}}, .host = false}},
      {"Host without port", {.target = "/api/status", .headers = {{"Host", " 127.0.0.1 "}}, .host = false}},
      {"same-origin Origin", {.target = "/api/status", .headers = {{"Origin", "http://127.0.0.1:" + port}}}},
      {"Origin in other letter case", {.target = "/api/status", .headers = {{"Origin", "HTTP://127.0.0.1:" + port}}}},
      {"blank Origin", {.target = "/api/status", .headers = {{"Origin", "  "}}}},
      {"same-origin fetch", {.target = "/api/status", .headers = {{"Sec-Fetch-Site", "same-origin"}}}},
      {"quoted cookie among others", {.target = "/api/status", .headers = {{"Cookie", "a=1; lapwright_session=\"" + studio.Session() + "\"; b=2"}}, .cookie = false}},
      // Cookie tossing: a page on another port of 127.0.0.1 set its own
      // cookie of the name with a longer path, which the browser sends first.
      {"tossed cookie first", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=x; lapwright_session=" + studio.Session()}}, .cookie = false}},
      {"tossed cookie in an earlier header", {.target = "/api/status", .headers = {{"Cookie", "lapwright_session=" + studio.server().LaunchToken()}, {"Cookie", "lapwright_session=" + studio.Session()}}, .cookie = false}},
      {"empty token falls to the cookie", {.target = "/?token="}},
  };
  for (const auto& [name, req] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(studio.Send(req).status, 200);
  }
  // The same target as the last row, but without the cookie. An empty token counts as no token at
  // all, so the answer is the session message and not "invalid launch token".
  EXPECT_EQ(studio.Send(Request{.target = "/?token=", .cookie = false}).Error(), "missing or invalid studio session");
}

// Follows one token through its life: tries that do not spend it, the exchange, a replay by a
// stranger, a replay by the session's holder. The order matters, since everything after the 303
// relies on the token being spent.
TEST(StudioLaunch, TheLinkIsGoodOnceAndTheCookieHoldsAnotherSecret) {
  Studio studio({}, {}, /*openSession=*/false);
  const std::string token = studio.server().LaunchToken();
  // 32 hex digits stand for 16 bytes; the session secret further down has 64 digits.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, studio.server().CSRFToken());
  // Sends a GET with either no cookie or just the one passed in. The harness's own session is
  // empty here, because this studio was started without opening one.
  auto launch = [&](const std::string& target, const std::string& cookie = "") {
    Request r{.target = target, .cookie = false};
    if (!cookie.empty()) r.headers = {{"Cookie", "lapwright_session=" + cookie}};
    return studio.Send(r);
  };

  // The token is only good through GET on the root, and those tries do not
  // spend it.
  EXPECT_EQ(launch("/api/status?token=" + token).Error(), "missing or invalid studio session");
  // Compose still adds a valid CSRF header to this POST, so it is the absent session that gets it
  // refused.
  EXPECT_EQ(studio.Send(Request{.method = "POST", .target = "/?token=" + token, .cookie = false}).Error(),
            "missing or invalid studio session");

  // %20 decodes to a blank, so a token with blanks around it is accepted, and this request is the
  // one that spends it.
  const Reply first = launch("/?token=%20" + token + "%20");
  // An ASSERT, because the lines below cut the secret out of this reply's cookie.
  ASSERT_EQ(first.status, 303);
  EXPECT_EQ(first.Header("location"), "/");
  const std::string setCookie = first.Header("set-cookie");
  ASSERT_TRUE(setCookie.starts_with("lapwright_session=")) << setCookie;
  // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps the browser
  // from attaching it to requests that another site starts.
  ASSERT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << setCookie;
  // 18 is the length of "lapwright_session=". With a secret of 64 digits the first ';' stands at
  // 82, and 82 - 18 gives the 64 characters to take.
  const std::string secret = setCookie.substr(18, setCookie.find(';') - 18);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The link can be seen by others, so the cookie must not contain the token from it.
  EXPECT_EQ(secret.find(token), std::string::npos);
  EXPECT_NE(secret, studio.server().CSRFToken());

  // Another local user who read the link (from the browser's command line)
  // gets nothing from it, however it is written.
  for (const std::string& target : {"/?token=" + token, "/?token=%20" + token}) {
    SCOPED_TRACE(target);
    const Reply again = launch(target);
    EXPECT_EQ(again.status, 403);
    // A spent token has a message of its own, different from the one for a wrong token, so the
    // user learns to restart the studio.
    EXPECT_EQ(again.Error(), "launch link already used (restart lapwright studio for a new one)");
    EXPECT_EQ(again.Header("set-cookie"), "");
  }
  // Even after its exchange the token is no session value: link and cookie hold separate secrets.
  EXPECT_EQ(launch("/api/status", token).Error(), "missing or invalid studio session");
  // The browser that holds the session may open the link again.
  const Reply reopened = launch("/?token=" + token, secret);
  EXPECT_EQ(reopened.status, 303);
  // The session stays the one it was. The redirect brings no new cookie, and the old secret goes
  // on working in the two requests below.
  EXPECT_EQ(reopened.Header("set-cookie"), "");
  EXPECT_EQ(launch("/api/status", secret).status, 200);
  EXPECT_EQ(launch("/", secret).status, 200);
  // A wrong token is refused even with a valid cookie.
  EXPECT_EQ(launch("/?token=" + studio.server().CSRFToken(), secret).Error(), "invalid launch token");
}

// Eight threads trade the same token at the same time. OpenSession returns "" for a refused
// exchange, so the non-empty results count the cookies handed out. If looking at the token and
// spending it were two separate steps, two threads could both win.
TEST(StudioLaunch, OnlyOneOfManyRacingExchangesGetsTheCookie) {
  Studio studio({}, {}, /*openSession=*/false);
  // Declared after studio and so destroyed before it. A future from std::async waits for its
  // thread in the destructor, so no thread is left using a studio that is gone.
  std::vector<std::future<std::string>> tries;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async is needed for a real race: under the default policy the calls may be
    // deferred and then run one after another inside get().
    tries.push_back(std::async(std::launch::async, [&] { return OpenSession(studio.port(), studio.server().LaunchToken()); }));
  }
  int won = 0;
  for (auto& t : tries) won += t.get().empty() ? 0 : 1;
  EXPECT_EQ(won, 1);
}

TEST_F(StudioGuard, StudioPageCarriesItsPolicyAndConfiguration) {
  const Reply page = studio.Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // Compares the header with the server's own string; the shape of that string is checked at the
  // end of this test.
  EXPECT_EQ(page.Header("content-security-policy"), studio.server().studioCSP());
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  // The token sits in the page's JSON configuration under exactly this key, which is also where
  // CSRFOf in the command tests looks for it.
  EXPECT_NE(page.body.find("\"csrf_token\":\"" + studio.server().CSRFToken() + "\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"version-pill\" class=\"pill\">v0.1.1<"), std::string::npos);
  // A name from this list still in the page would mean that a piece of the template was not filled
  // in.
  for (const char* placeholder : {"__APP_VERSION__", "__STUDIO_CSS__", "__STUDIO_CONFIG__", "__STUDIO_JS__"}) {
    EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
  }
  const std::string& csp = studio.server().studioCSP();
  // Only both ends are compared, as the hash after "sha256-" changes with the script it covers.
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'sha256-"));
  EXPECT_TRUE(csp.ends_with("form-action 'none'; frame-ancestors 'none'"));
  // The preview may be framed by pages of its own origin, unlike the studio page, whose header is
  // DENY.
  EXPECT_EQ(studio.Get("/preview/private").Header("x-frame-options"), "SAMEORIGIN");
}

TEST(StudioConfig, DefaultsAndTrimming) {
  // The escapes are a no-break space, an ideographic space and an em space, so trimming has to go
  // beyond ASCII blanks. The URL loses its two closing slashes as well.
  Server a(Config{.WorkerURL = "\u00a0 https://updates.example.test// \u3000", .OutDir = " \u2003 "});
  EXPECT_EQ(a.config().WorkerURL, "https://updates.example.test");
  // A folder name made up of blanks alone counts as not given, so the default applies.
  EXPECT_EQ(a.config().OutDir, "out/bundles");
  Server b(Config{.OutDir = " spaced "});
  // Once the name holds anything else it is kept as it stands, outer blanks included, since those
  // can belong to a real folder name.
  EXPECT_EQ(b.config().OutDir, " spaced ");
  EXPECT_FALSE(b.config().WorkerURL.empty());
  // The whole text is compared, so the order of members counts too. A fresh status has no
  // source_kind member, although StatusResponse has the field.
  EXPECT_EQ(MarshalStatus(b.snapshotStatus()),
            "{\"version\":\"0.1.1\",\"worker_url\":\"" + b.config().WorkerURL +
                "\",\"default_out_dir\":\" spaced \",\"has_private\":false,\"has_public\":false,\"video_ui_hidden\":false}");
}

}  // namespace
}  // namespace lapwright::localui::testing

namespace lapwright::localui::testing {
namespace {

// Counts status lines in text that may hold several replies run together. A body containing the
// same characters would be counted as well, so it suits replies whose bodies do not.
int CountReplies(const std::string& text) {
  int n = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// Two requests on one kept-alive connection, as a browser sends them.
std::string Pipelined(const Studio& studio, Request first) {
  std::string a = studio.Compose(first);
  // 19 is the length of "Connection: close" with its line end. Without that header HTTP/1.1 keeps
  // the connection open for the second request, which keeps its own copy so that the read in
  // RawRequest comes to an end.
  a.replace(a.find("Connection: close\r\n"), 19, "");
  return a + studio.Compose(Request{.target = "/api/status"});
}

// Body bytes left in the stream would be parsed as the start of the next request. Two outcomes
// rule that out: the server takes the body off and serves the next request, or it closes the
// connection.
TEST_F(StudioGuard, ABodyLeftUnreadNeverBecomesTheNextRequest) {
  struct Row {
    const char* name;
    Request first;
    int firstStatus;
    int replies;  // 2: the connection served the next request; 1: it was closed
  };
  // In this table the 403 rows end with a closed connection, while the 200 and the 405 take their
  // short body off and carry on.
  const std::vector<Row> rows = {
      {"ignored small body", {.method = "POST", .target = "/api/demo", .body = "{}"}, 200, 2},
      {"refused body", {.method = "POST", .target = "/api/demo", .body = "{\"a\":1}", .csrf = false}, 403, 1},
      {"body on a wrong method", {.method = "POST", .target = "/api/status", .body = "xyz"}, 405, 2},
      {"large ignored body", {.method = "POST", .target = "/api/update/apply", .body = std::string(100000, 'x'), .host = false}, 403, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both requests are written before any reply is read. The Reply describes the first one, and
    // its raw text also holds whatever came after.
    const Reply first = RawRequest(studio.port(), Pipelined(studio, row.first));
    EXPECT_EQ(first.status, row.firstStatus);
    EXPECT_EQ(CountReplies(first.raw), row.replies) << first.raw.substr(0, 300);
    if (row.replies == 2) {
      // Searching from offset 1 passes over the first reply's status line at offset 0 and finds
      // the second.
      const Reply second = ParseReply(first.raw.substr(first.raw.find("HTTP/1.1 ", 1)));
      EXPECT_EQ(second.status, 200) << second.raw.substr(0, 200);
      EXPECT_NE(second.body.find("\"version\""), std::string::npos);
    }
    if (row.replies == 1) {
      // The close is announced in the reply, so a client knows not to reuse the connection.
      EXPECT_EQ(first.Header("connection"), "close");
    }
  }
}

}  // namespace
}  // namespace lapwright::localui::testing
