// The built helper, black-box: its command line, and the control server
// running in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"

using namespace std::chrono_literals;
using systemtest::kIdle;
using systemtest::NetNamespace;
using systemtest::Process;
using systemtest::TempFile;

namespace {

const std::string kUsage = "usage: velmo-network-helper run | install --user <user> | uninstall | version\n";
const std::string kRefused = "{\"error\":\"refused\"}\n";
const std::string kWrongToken = "{\"error\":\"wrong token\"}\n";
// Holds only on a machine with no helper token installed at this path. The path appears twice
// because the failed open is quoted inside the helper's own message.
const std::string kNoInstalledToken =
    "helper: no token at /Library/Application Support/Velmo Network/helper-token (install the helper "
    "first): open /Library/Application Support/Velmo Network/helper-token: no such file or directory\n";
// 64 characters, a length the 4 KiB test counts on. It contains lower-case letters, so the same
// token in capitals is a different string.
constexpr const char* kToken = "3f2a9c0d1e4b5a6978d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5968778695a4b3c";

// Host and token go in exactly as given, so a caller can pass a malformed host or an empty token
// and the helper sees those very bytes.
std::string statusRequest(const std::string& host, const std::string& token) {
  return "GET /status HTTP/1.1\r\nHost: " + host + "\r\nx-velmo-helper-token: " + token + "\r\n\r\n";
}

struct Ended {
  // Empty when there is no exit status to report. An empty optional equals no int, so comparing it
  // with an expected status fails the test instead of reading a missing value.
  std::optional<int> status;
  std::string out, err;
};

Ended runToEnd(const NetNamespace& ns, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}) {
  // Callers pass only the words after the program name. With no words at all the helper is started
  // with its own path alone.
  args.insert(args.begin(), systemtest::helperPath());
  Process p(ns, args, env);
  // The wait comes before out and err are taken, since text taken earlier might stop short of what
  // the helper goes on to write.
  auto status = p.waitExit();
  return {status, p.out(), p.err()};
}

// A helper serving in a namespace of its own with kToken (plus white space) as its token.
class ControlServer : public ::testing::Test {
 protected:
  // Requests carry the bare kToken while the file holds it between a space, a tab and a newline.
  // Every 200 in these tests therefore also shows that the helper strips white space around the
  // token.
  ControlServer() : ns_("ctl"), token_(std::string(" \t") + kToken + "\n"), daemon_(ns_, token_.path()) {}

  rawhttp::Connection connect() { return rawhttp::Connection(daemon_.connect()); }
  // Opens a new connection for each request, so one that is refused or closed cannot affect the
  // next case. Tests about a connection's own life use connect() and keep the result.
  std::optional<rawhttp::Response> once(const std::string& request) { return connect().exchange(request); }

  // Members are built in this order and destroyed in reverse: the daemon needs the namespace and
  // the token file to start, and is gone before either of them.
  NetNamespace ns_;
  TempFile token_;
  systemtest::Daemon daemon_;
};

}  // namespace

// Only the first word chooses the command, with no trimming or case folding: "run " gets the usage
// text. Words after a known command are ignored, so "run extra words" gets as far as the missing
// token and ends with status 1.
TEST(CommandLine, DispatchesTheCommandWordExactly) {
  NetNamespace ns("cli");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"Run"}, 2, "", kUsage},
      {{"-run"}, 2, "", kUsage},
      {{"run "}, 2, "", kUsage},
      {{"--version"}, 2, "", kUsage},
      {{"versions"}, 2, "", kUsage},
      {{"version"}, 0, "2026.12.7\n", ""},
      {{"version", "--user", "x"}, 0, "2026.12.7\n", ""},
      {{"run"}, 1, "", kNoInstalledToken},
      {{"run", "extra", "words"}, 1, "", kNoInstalledToken},
  };
  for (const auto& c : cases) {
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    Ended ended = runToEnd(ns, c.args);
    EXPECT_EQ(ended.status, c.status) << label;
    EXPECT_EQ(ended.out, c.out) << label;
    EXPECT_EQ(ended.err, c.err) << label;
  }
}

// The override names a file with a good token, so a switch value wrongly taken as on would not
// produce the message about the installed path.
TEST(TokenFile, OverrideCountsOnlyWhenTheSwitchIsExactlyOne) {
  NetNamespace ns("tok");
  TempFile token(kToken);
  for (std::string value : {"", "true", "01", "1 ", "yes"}) {
    std::map<std::string, std::string> env = {{"VELMO_HELPER_TOKEN_FILE", token.path()}};
    // The empty value stands for a switch that is not set at all, not for one set to an empty
    // string.
    if (!value.empty()) env["VELMO_HELPER_TEST"] = value;
    Ended ended = runToEnd(ns, {"run"}, env);
    EXPECT_EQ(ended.status, 1) << "switch \"" << value << "\"";
    EXPECT_EQ(ended.err, kNoInstalledToken) << "switch \"" << value << "\"";
  }
  Ended empty = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", ""}});
  EXPECT_EQ(empty.err, kNoInstalledToken) << "an empty override is no override";

  // With the switch at exactly 1 the message names the override path, which shows the override is
  // in force.
  std::string missing = token.folder() + "/missing";
  Ended ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", missing}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "helper: no token at " + missing + " (install the helper first): open " + missing +
                           ": no such file or directory\n");

  // A directory can be opened but not read as a file, so the message says "read" where a missing
  // file gives "open".
  ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", token.folder()}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "helper: no token at " + token.folder() + " (install the helper first): read " +
                           token.folder() + ": is a directory\n");
}

// The token file is read no further than 4 KiB: white space around the
// token may fill it, one byte more is refused at start.
TEST(TokenFile, IsReadUpToFourKiB) {
  NetNamespace ns("tokmax");
  // 64 characters of token, 4031 spaces and one newline make exactly 4096 bytes.
  std::string token = std::string(kToken) + std::string(4096 - 64 - 1, ' ') + "\n";
  TempFile full(token);
  {
    systemtest::Daemon daemon(ns, full.path());
    auto r = rawhttp::Connection(daemon.connect()).exchange(statusRequest("127.0.0.1:51829", kToken));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kIdle);
  }
  // The 4097th byte is only a space, which stripping would remove. It is refused all the same, so
  // the limit applies to the file's size and not to the token left after stripping.
  TempFile over(token + " ");
  Ended ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", over.path()}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "helper: no token at " + over.path() + " (install the helper first): read " + over.path() +
                           ": more than 4096 bytes\n");
}

TEST(RunFailures, TheTokenIsReadBeforeTheListenerOpens) {
  NetNamespace ns("busy");
  // The test holds the helper's port through both runs. The first run then has two reasons to
  // fail, and the one it reports shows which step comes first; the second run has only the busy
  // port left.
  int taken = ns.listen(51829);
  ASSERT_GE(taken, 0);
  TempFile token(kToken);
  std::string missing = token.folder() + "/missing";

  Ended ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", missing}});
  EXPECT_EQ(ended.status, 1);
  // rfind with position 0 matches only at the start of the text, so nothing may be logged before
  // this message.
  EXPECT_EQ(ended.err.rfind("helper: no token at " + missing, 0), 0u) << ended.err;

  ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", token.path()}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "helper: listen tcp 127.0.0.1:51829: bind: address already in use\n")
      << "the listener's failure, unchanged, and nothing logged before it";
  close(taken);
}

// A process that holds [::1]:51829 could answer an app that dials
// localhost: the helper does not start beside it.
TEST(RunFailures, ATakenIPv6LoopbackPortStopsTheHelperToo) {
  NetNamespace ns("busy6");
  int taken = ns.listenIPv6(51829);
  ASSERT_GE(taken, 0);
  TempFile token(kToken);
  Ended ended = runToEnd(ns, {"run"}, {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", token.path()}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "helper: listen tcp [::1]:51829: bind: address already in use\n");
  close(taken);
}

TEST(StartUp, LogsOneLineInLocalTimeThatFollowsTz) {
  NetNamespace ns("log");
  TempFile token(kToken);
  // The two clock readings bracket the start of the helper, so the logged time must fall between
  // them, ends included.
  std::time_t before = std::time(nullptr);
  // POSIX TZ strings count hours west of UTC as positive, so XYZ-14 is 14 hours ahead of UTC.
  systemtest::Daemon daemon(ns, token.path(), {{"TZ", "XYZ-14"}});
  std::time_t after = std::time(nullptr);
  // The match results point into this string, so it has to be a named variable that outlives them.
  std::string err = daemon.process().err();
  std::smatch stamp;
  // regex_match has to cover the whole text, so a second log line or anything before the first one
  // fails the test.
  ASSERT_TRUE(std::regex_match(err, stamp, std::regex("velmo-network-helper: (\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) "
                                                      "version 2026\\.12\\.7 listening on 127\\.0\\.0\\.1:51829\n")))
      << err;
  // 14 hours east of UTC, the clock read between `before` and `after`.
  bool matches = false;
  // The stamp has a resolution of one second, so each second in the range is tried: a start that
  // spans 100 to 102 accepts three stamps.
  for (std::time_t t = before; t <= after; ++t) {
    std::time_t shifted = t + 14 * 3600;
    // Shifting the time and formatting it as UTC gives the helper's local time without changing
    // the time zone of the test process.
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &utc);
    matches = matches || stamp[1] == text;
  }
  EXPECT_TRUE(matches) << err;
}

TEST_F(ControlServer, AnswersTheIdleReportWithItsExactBytesAndHeaders) {
  for (std::string host : {"127.0.0.1:51829", "localhost:51829"}) {
    auto r = once(statusRequest(host, kToken));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->head.substr(0, r->head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(r->field("Content-Type"), "application/json");
    EXPECT_EQ(r->field("Cache-Control"), "no-store");
    EXPECT_EQ(r->body, kIdle);
    // 34 characters of JSON and the newline.
    EXPECT_EQ(r->body.size(), 35u);
  }
}

// The guard's own cases are its unit test's; here, the host the HTTP layer
// hands it: an absolute request target's in place of the Host field, and
// none from HTTP/1.0 without that field.
TEST_F(ControlServer, GuardsTheStatusRoute) {
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"absolute target", "GET http://127.0.0.1:51829/status HTTP/1.1\r\nHost: evil.example\r\n"
                          "x-velmo-helper-token: " + std::string(kToken) + "\r\n\r\n", 200, kIdle},
      {"HTTP/1.0 without Host", "GET /status HTTP/1.0\r\nx-velmo-helper-token: " + std::string(kToken) +
                                    "\r\n\r\n", 403, kRefused},
  };
  for (const auto& c : cases) {
    auto r = once(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

// The token and host are good in each request, so only the method, body or query could change the
// answer. The query up=true leaves "up":false in the report.
TEST_F(ControlServer, AnswersAnyMethodBodyOrQueryOnStatus) {
  const std::string token = std::string("x-velmo-helper-token: ") + kToken + "\r\n";
  for (std::string request : {
           "POST /status HTTP/1.1\r\nHost: localhost:51829\r\n" + token + "Content-Length: 3\r\n\r\nabc",
           "DELETE /status HTTP/1.1\r\nHost: localhost:51829\r\n" + token + "\r\n",
           "BREW /status?x=1&up=true HTTP/1.1\r\nHost: localhost:51829\r\n" + token + "\r\n",
       }) {
    auto r = once(request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_EQ(r->body, kIdle) << request;
  }
}

TEST_F(ControlServer, LeavesOtherPathsAndBadRequestsToTheHttpLayer) {
  // None of these requests carries a token, yet none expects 401 or 403: routing and parsing
  // answer before the guard is reached. The redirect to the tidied path keeps the query, and comes
  // even with a Host the guard would refuse.
  struct Case {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {"GET /status/ HTTP/1.0\r\n\r\n", 404, ""},
      {"GET /Status HTTP/1.0\r\n\r\n", 404, ""},
      {"GET / HTTP/1.0\r\n\r\n", 404, ""},
      {"GET /version HTTP/1.1\r\nHost: localhost:51829\r\n\r\n", 404, ""},
      {"GET //status HTTP/1.1\r\nHost: localhost:51829\r\n\r\n", 307, "/status"},
      {"GET /up/../status?a=b HTTP/1.1\r\nHost: x\r\n\r\n", 307, "/status?a=b"},
      {"GET //\\evil.example HTTP/1.1\r\nHost: localhost:51829\r\n\r\n", 400, ""},
      {"GET /status HTTP/1.1\r\n\r\n", 400, ""},
      {"NOT A REQUEST\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = once(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->field("Location"), c.location) << c.request;
    EXPECT_EQ(r->field("Content-Type").find("json"), std::string::npos) << "not the guard's answer";
  }
}

TEST_F(ControlServer, GuardsTheTunnelRoutesToo) {
  for (std::string path : {"/up", "/down"}) {
    // Without the guard, /down would answer 200 and the empty /up body 400, so the 401 shows that
    // the token is checked before the request is acted on.
    auto r = once("POST " + path + " HTTP/1.1\r\nHost: localhost:51829\r\n\r\n");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, kWrongToken) << path;
  }
}

TEST_F(ControlServer, TakesTunnelChangesByPostOnly) {
  const std::string headers = "Host: localhost:51829\r\nx-velmo-helper-token: " + std::string(kToken) + "\r\n";
  // Method names are case-sensitive, so "post" is refused like GET. A /down with no tunnel up is
  // no error and returns the idle report.
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"POST /down HTTP/1.1\r\n" + headers + "\r\n", 200, kIdle},
      {"GET /down HTTP/1.1\r\n" + headers + "\r\n", 405, "{\"error\":\"POST\"}\n"},
      {"post /down HTTP/1.1\r\n" + headers + "\r\n", 405, "{\"error\":\"POST\"}\n"},
      {"GET /up HTTP/1.1\r\n" + headers + "\r\n", 405, "{\"error\":\"POST\"}\n"},
      {"PUT /up HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}", 405, "{\"error\":\"POST\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = once(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }
  EXPECT_EQ(daemon_.process().err().find("down:"), std::string::npos) << "nothing was up";
}

// Refusals that come before anything changes. The body is read through a
// limit of 16384 bytes: a value must end within it.
TEST_F(ControlServer, AnswersBodiesThatAreNoTunnelRequestWith400) {
  // A body that parses but holds no private key fails the first check with this answer. It
  // therefore marks the bodies that were read as a value, while badRequest marks those that were
  // not.
  const std::string firstRule = "{\"error\":\"private key: not a WireGuard key\"}\n";
  const std::string badRequest = "{\"error\":\"bad request\"}\n";
  // 16382 spaces and "{}" end at byte 16384 and parse. One more space pushes the closing brace to
  // byte 16385, out of reach, and the value is incomplete. After a complete value the rest is not
  // looked at, so "null" followed by 40000 other bytes is still the empty request.
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"empty", "", badRequest},
      {"malformed", "{\"mtu\":", badRequest},
      {"wrong type", "{\"mtu\":\"1280\"}", badRequest},
      {"null: the empty request", "null", firstRule},
      {"a value and more", "{} and then some", firstRule},
      {"value ends at the limit", std::string(16382, ' ') + "{}", firstRule},
      {"value ends past the limit", std::string(16383, ' ') + "{}", badRequest},
      {"rest past the limit unread", "null" + std::string(40000, 'x'), firstRule},
  };
  for (const auto& c : cases) {
    auto r = once("POST /up HTTP/1.1\r\nHost: localhost:51829\r\nx-velmo-helper-token: " + std::string(kToken) +
                  "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
  }
  // Looked at once after all the cases, so a tunnel brought up by any one of them would show here.
  EXPECT_EQ(daemon_.process().err().find(" up: "), std::string::npos);
}

TEST_F(ControlServer, KeepsConnectionsAlive) {
  // The same connection serves all three requests. Using once() here would open a new one each
  // time and hide a helper that closes after its answer.
  auto connection = connect();
  for (int i = 0; i < 3; ++i) {
    auto r = connection.exchange(statusRequest("localhost:51829", kToken));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, kIdle);
  }
}

TEST_F(ControlServer, ClosesAConnectionWhoseHeaderTakesLongerThanFiveSeconds) {
  // One connection sends nothing and the other a header without its closing blank line. Both are
  // opened before the waiting starts, so their limits run side by side.
  auto silent = connect();
  auto partial = connect();
  ASSERT_TRUE(partial.send("GET /status HTTP/1.1\r\nHost: localhost:51829\r\n"));
  auto start = std::chrono::steady_clock::now();
  // Four seconds without a close, then up to three more, put the close between 4 and 7 seconds
  // after the start. The second connection is due at about the same moment, so one further second
  // is enough for it.
  EXPECT_FALSE(silent.closedWithin(4s)) << "closed before the limit";
  EXPECT_TRUE(silent.closedWithin(3s)) << "still open well after the limit";
  EXPECT_TRUE(partial.closedWithin(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  EXPECT_FALSE(partial.read(10ms)) << "closed without an answer";
}

// A file of white space leaves an empty token, and the helper still starts. A plain comparison
// would let an empty header match it, so the empty and blank values are the cases that matter
// most.
TEST(EmptyToken, RefusesEveryRequestThatPassesTheHostTests) {
  NetNamespace ns("empty");
  TempFile token(" \n\t ");
  systemtest::Daemon daemon(ns, token.path());
  for (std::string presented : {"", " ", "anything"}) {
    auto r = rawhttp::Connection(daemon.connect()).exchange(statusRequest("127.0.0.1:51829", presented));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kWrongToken);
  }
}

TEST(AcceptFailures, OutOfDescriptorsIsRetriedUntilOneIsFree) {
  NetNamespace ns("fds");
  TempFile token(kToken);
  // Descriptors 0-2, the two listeners (IPv4 and IPv6 loopback), the event
  // loop's three (epoll, its wake-up and its timer) and two connections: the
  // third must wait.
  systemtest::Daemon daemon(ns, token.path(), {}, {"prlimit", "--nofile=10:10"});
  auto first = rawhttp::Connection(daemon.connect());
  auto second = rawhttp::Connection(daemon.connect());
  ASSERT_TRUE(first.exchange(statusRequest("127.0.0.1:51829", kToken)));
  ASSERT_TRUE(second.exchange(statusRequest("127.0.0.1:51829", kToken)));

  auto third = rawhttp::Connection(daemon.connect());
  ASSERT_TRUE(third.send(statusRequest("127.0.0.1:51829", kToken)));
  EXPECT_TRUE(daemon.process().waitForStderr("accept error: too many open files; retrying in 5ms\n"));
  EXPECT_TRUE(daemon.process().waitForStderr("retrying in 10ms\n"));
  EXPECT_FALSE(third.read(300ms)) << "served although no descriptor was free";

  { rawhttp::Connection done = std::move(first); }  // frees a descriptor in the helper
  auto r = third.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kIdle);
}
