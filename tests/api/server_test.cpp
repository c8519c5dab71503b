// The server over real HTTP on loopback: routing, middleware, JSON rules,
// limits, keep-alive and graceful shutdown.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/compression.h"
#include "api/errors.h"
#include "api/json_io.h"
#include "api/listener.h"
#include "api/job_submit.h"
#include "api/server.h"
#include "api/static_files.h"
#include "core/work_pool.h"
#include "decompress.h"
#include "http_client.h"
#include "support/openapi_check.h"
#include "support/capture_sink.h"
#include "support/latch.h"
#include "support/testsupport.h"

namespace kiln::api {
namespace {

using kiln::test::CaptureSink;

using nlohmann::json;
using test::HttpConnection;
using test::httpRequest;
using namespace std::chrono_literals;

// Gives the value of the first field with this key. A missing field comes back as the text
// "<absent>", so that tests can compare for absence as they do for a value.
std::string field(const Record& r, const std::string& key) {
  for (const auto& f : r.fields)
    if (f.key == key) return f.value;
  return "<absent>";
}

// Stands in for the job queue: it records what was submitted, runs nothing, and answers that job-1
// is pending. submit() is called on the server's threads while the test reads payloads on its own,
// so both sides must hold mu.
class FakeQueue : public JobQueue {
 public:
  Result<json> submit(const Context&, const jobs::Request& r) override {
    std::lock_guard lock(mu);
    // The request's fields come first and action and target are set over them, so a field with one
    // of those two names would be replaced. A request without a payload ends up as exactly these
    // two keys.
    json payload = r.fields;
    payload["action"] = r.action;
    payload["target"] = r.target;
    payloads.push_back(payload);
    return json{{"id", "job-1"}, {"action", r.action}, {"target", r.target}, {"state", "pending"}};
  }
  std::mutex mu;
  std::vector<json> payloads;
};

// Runs a real Server behind a real Listener on loopback, with small handlers in place of the
// daemon's. A test sets pool_ or configure_ if it needs them, calls start() once, and then talks
// to port_. Several handlers capture the fixture itself, so the listener has to stop before the
// fixture's members go away; TearDown() and the order of the members see to that.
class ServerTest : public ::testing::Test {
 protected:
  // Builds the options, creates the server, then starts the listener that feeds it. It returns
  // void because the ASSERT macros require that; a failed one leaves start() but does not by
  // itself end the test that called it.
  void start(std::shared_ptr<StaticFileSystem> files = nullptr, ListenerOptions lo = {}) {
    ServerOptions o;
    o.logger = Logger(sink_, Level::Trace);
    o.files = std::move(files);
    // Called from the server's side while a test may be reading the list, hence the lock.
    o.broadcast = [this](const std::vector<std::string>& names) {
      std::lock_guard lock(broadcastMu_);
      broadcasts_.push_back(names);
    };
    // Four outcomes by fixed token. The error's kind makes the difference between the two
    // failures: the plain "database is locked" has none and becomes a 503, while kUnauthenticated
    // becomes a 401. The tests rely on both.
    o.authenticate = [](const Context&, std::string_view token) -> Result<Principal> {
      if (token == "admin-token") return Principal{"u1", "alice", "admin"};
      if (token == "viewer-token") return Principal{"u2", "bob", "viewer"};
      if (token == "broken") return fail("database is locked");
      return fail(Error("invalid credentials", &kinds::kUnauthenticated));
    };
    std::map<std::string, Handler, std::less<>> handlers;
    handlers["getVM"] = [](Request& r) {
      // A request without a caller has a null principal, which is reported as an empty user name.
      return writeJSON(200, {{"id", r.param("id")}, {"user", r.principal ? r.principal->userName : ""}});
    };
    handlers["createVM"] = [](Request& r) {
      // The list names the keys the body may have; another key makes the read fail. Every failure
      // is answered with 400 here, so the 413 that the body tests expect for large bodies is
      // decided by the server around this handler.
      auto body = readJSON(r, {"name", "cpus"});
      if (!body) return errorResponse(400, "invalid request");
      return writeJSON(201, *body);
    };
    // Throws on purpose, so that a plain GET of /api/vms shows how the server treats an exception
    // that leaves a handler.
    handlers["listVMs"] = [](Request&) -> Response { throw std::runtime_error("boom in listVMs"); };
    // The long message makes a failure body well over the 2048 bytes that the request log keeps.
    handlers["listNetworks"] = [](Request&) { return errorResponse(500, std::string(5000, 'x')); };
    handlers["listDisks"] = [](Request& r) {
      auto p = pageParams(r);
      if (!p) return errorResponse(r, p.error());
      return writeJSON(200, paginate(json::array({"a", "b", "c"}), *p));
    };
    handlers["startVM"] = [this](Request& r) {
      return submitJob(queue_.get(), r, jobs::request("vm.start", std::string(r.param("id")), jobs::NoPayload{}));
    };
    handlers["createMedia"] = [](Request&) { return writeJSON(201, json::object()); };
    // Null unless the test set pool_ before calling start().
    o.pool = pool_;
    handlers["currentUser"] = [](Request& r) { return writeJSON(200, {{"username", r.principal->userName}}); };
    // A route that may block: like a guest agent that does not answer.
    handlers["vmGuestAgent"] = [this](Request& r) {
      // Parks the request until the test calls blocked_.release(). waitInside(n) lets the test
      // wait until n requests are parked here, which is how the pool tests know that the threads
      // are really taken.
      blocked_.enterAndWait(r.ctx);
      return writeJSON(200, {{"available", false}});
    };
    handlers["hostInfo"] = [this](Request& r) {
      // Parks until gate_ is released or the request's context ends. The flag set next records
      // which it was: false after a release, true once a shutdown deadline has cancelled the
      // request.
      gate_.enterAndWait(r.ctx);
      handlerSawCancel_ = r.ctx.done();
      return writeJSON(200, {{"cpus", 4}});
    };
    // Signing in, as a route that may block and needs no caller.
    handlers["handleLogin"] = [](Request&) { return writeJSON(200, {{"token", "t"}}); };
    // Operations without an entry in the map keep their routes and answer 501 "not implemented
    // yet". The tests use that to show that a request got past authentication and the role check.
    o.operations = kiln::test::OpenAPICheck::daemonOperationsWith(handlers);
    // Runs after the defaults are in place, so a test can replace one of them or add options that
    // start() does not set.
    if (configure_) configure_(o);
    auto server = Server::create(std::move(o));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    lo.logger = Logger(sink_, Level::Trace);
    // The listener asks the server about a request as soon as its head is in, before the body is
    // read. This is why the server has to exist before the listener is started.
    lo.admit = server_->admitter();
    // Port 0 lets the system choose a free port, so test runs do not collide; the real number is
    // read back below.
    auto listener = Listener::start(server_->handler(), "127.0.0.1", 0, lo);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    port_ = listener_->port();
  }

  void TearDown() override {
    // Both latches open first, because a handler still parked would hold the shutdown up until its
    // two seconds ran out. The pool closes last, when the listener no longer brings it work. For
    // tests that shut the listener down themselves this is a second call.
    gate_.release();
    blocked_.release();
    if (listener_) (void)listener_->shutdown(2s);
    if (pool_) pool_->close();
  }

  // An empty token sends no Authorization header at all, which is not the same case as a header
  // with an empty credential. The result is empty when no reply was received.
  std::optional<test::HttpReply> get(const std::string& target, const std::string& token = "admin-token") {
    return httpRequest(port_, "GET", target, {}, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  }
  std::optional<test::HttpReply> send(const std::string& method, const std::string& target, const std::string& body,
                                      const std::string& token = "admin-token") {
    return httpRequest(port_, method, target, body, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
  std::mutex broadcastMu_;
  std::vector<std::vector<std::string>> broadcasts_;
  kiln::test::Latch gate_;
  kiln::test::Latch blocked_;
  std::shared_ptr<WorkPool> pool_;  // set before start() to run blocking routes on it
  std::function<void(ServerOptions&)> configure_;  // set before start() to change the options
  // Written on a server thread and read by the test, hence atomic.
  std::atomic<bool> handlerSawCancel_{false};
  // Members are destroyed in reverse order, so the listener goes before the server whose handler
  // it calls, and both go before the latches, the queue and the sink that the handlers use. Keep
  // these two after the others.
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

// Parsing throws when the text is not JSON, so a test that expects a JSON answer fails on a plain
// one.
json body(const test::HttpReply& r) { return json::parse(r.body); }

TEST_F(ServerTest, RoutesParametersAndUnbuiltHandlers) {
  start();
  auto vm = get("/api/vms/web%201");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->status, 200);
  EXPECT_EQ(vm->header("content-type"), "application/json");
  // The parameter arrives as it was sent: "web%201" is not decoded to "web 1" for the handler.
  EXPECT_EQ(body(*vm), json({{"id", "web%201"}, {"user", "alice"}}));

  struct Case {
    std::string method, target, token;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"GET", "/api/metrics", "admin-token", 501, "not implemented yet"},
      {"GET", "/api/jobs/stream", "", 501, "not implemented yet"},  // a WebSocket route, not getJob
      {"GET", "/api/metrics", "", 401, "unauthorized"},             // authentication comes first
      {"DELETE", "/api/vms/x/usb/assignments/k", "admin-token", 501, "not implemented yet"},
  };
  for (const auto& c : cases) {
    // An empty token leaves the header out. The pair of /api/metrics cases shows the order of the
    // checks: the same unbuilt route gives 501 to a known caller and 401 to an unknown one.
    auto r = send(c.method, c.target, "", c.token);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body(*r)["error"], c.error) << c.target;
  }
  // A public route needs no caller.
  auto login = send("POST", "/api/login", R"({"username":"a","password":"b"})", "");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST_F(ServerTest, NotFoundAndMethodNotAllowed) {
  start();
  auto missing = get("/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body(*missing)["error"], "API route not found");
  auto page = get("/dashboard");
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->body, "404 page not found\n") << "without UI files, other paths get the plain 404";

  auto wrong = send("DELETE", "/api/vms", "");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // The path exists for listVMs and createVM, so the answer is 405 and names their methods, where
  // an unknown path would give 404.
  EXPECT_EQ(wrong->header("allow"), "GET, POST");
  EXPECT_EQ(body(*wrong)["error"], "method not allowed");
}

TEST_F(ServerTest, ServesTheWebUIForUnroutedPaths) {
  kiln::test::TempDir dir;
  kiln::test::writeText(dir.join("index.html"), "<html>kiln</html>");
  kiln::test::writeText(dir.join("logo.svg"), "<svg/>");
  start(directoryFileSystem(dir.path()));
  // Under /api the JSON 404 stands even though UI files are present. If the UI's fallback covered
  // these paths too, a client with a mistyped route would get a web page with status 200.
  auto api = get("/api/nothing", "");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(body(*api)["error"], "API route not found");
  // No file has this name, so the index page is sent and the UI's own routing can take over. A
  // path that does name a file, like the logo below, gets that file.
  auto route = get("/jobs/42", "");
  EXPECT_EQ(route->status, 200);
  EXPECT_EQ(route->body, "<html>kiln</html>");
  auto logo = get("/logo.svg", "");
  EXPECT_EQ(logo->body, "<svg/>");
  EXPECT_EQ(logo->header("content-type"), "image/svg+xml");
  EXPECT_EQ(logo->header("x-frame-options"), "DENY");
}

// Over real HTTP: the UI's compressed copies and the API document, each
// chosen by Accept-Encoding, each with a tag a browser revalidates with.
TEST_F(ServerTest, ServesCompressedAnswersAndRevalidates) {
  kiln::test::TempDir dir;
  std::string script;
  // 2000 lines of 23 bytes make 46000 bytes, and only the digit changes. Text this repetitive
  // compresses far beyond the factor of ten that is checked below.
  for (int i = 0; i < 2000; ++i) script += "console.log('kiln " + std::to_string(i % 10) + "');\n";
  std::filesystem::create_directories(dir.join("assets"));
  kiln::test::writeText(dir.join("index.html"), "<html>kiln</html>");
  kiln::test::writeText(dir.join("assets/index-1a2b3c.js"), script);
  // The compressed copies lie beside the original under the same name plus .br or .gz. The server
  // has to find them by that name and still label the answer with the type of the .js file.
  kiln::test::writeText(dir.join("assets/index-1a2b3c.js.br"), *brotliCompress(script, 11));
  kiln::test::writeText(dir.join("assets/index-1a2b3c.js.gz"), *gzipCompress(script));
  start(directoryFileSystem(dir.path()));

  struct Case {
    std::string acceptEncoding, encoding;
  };
  // With no header the original is sent; where both codings are offered, br wins over gzip.
  for (const auto& c : std::vector<Case>{{"", ""}, {"gzip, deflate", "gzip"}, {"gzip, deflate, br", "br"}}) {
    auto r = httpRequest(port_, "GET", "/assets/index-1a2b3c.js", {},
                         c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n");
    ASSERT_TRUE(r) << c.acceptEncoding;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-encoding"), c.encoding);
    EXPECT_EQ(r->header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->header("vary"), "Accept-Encoding");
    // 31536000 seconds are 365 days. The index page further down gets "no-cache" instead, so a
    // browser asks again for the page while it keeps the asset.
    EXPECT_EQ(r->header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    // Undoes whichever coding was used, so that the three answers can be compared with the same
    // script.
    auto body = c.encoding == "br" ? test::unbrotli(r->body) : c.encoding == "gzip" ? test::gunzip(r->body) : r->body;
    EXPECT_EQ(body, script) << c.acceptEncoding;
    if (!c.encoding.empty()) {
      EXPECT_LT(r->body.size() * 10, script.size()) << c.acceptEncoding;
    }
    // A browser holding this copy asks again with its tag: nothing to send.
    const std::string etag = r->header("etag");
    ASSERT_FALSE(etag.empty());
    // The same Accept-Encoding goes with the tag again, because the tag belongs to the copy in
    // that coding. With a different one the server would compare it with another copy's tag.
    auto again = httpRequest(port_, "GET", "/assets/index-1a2b3c.js", {},
                             "If-None-Match: " + etag + "\r\n" +
                                 (c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << c.acceptEncoding;
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(again->header("etag"), etag);
  }
  auto page = httpRequest(port_, "GET", "/vms/web1", {}, "Accept-Encoding: br\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>kiln</html>");  // no compressed copy of it
  EXPECT_EQ(page->header("cache-control"), "no-cache");

  // The API document, compressed by the daemon itself.
  auto plain = httpRequest(port_, "GET", "/api/docs/openapi.json");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  ASSERT_TRUE(json::accept(plain->body));
  EXPECT_EQ(plain->header("cache-control"), "no-cache");
  EXPECT_TRUE(plain->header("content-encoding").empty());
  // Equal tags would fall together in the set, so three entries at the end prove that the plain,
  // br and gzip versions differ. With a shared tag, a cache could take one coding's bytes for
  // another's.
  std::set<std::string> tags{plain->header("etag")};
  for (std::string coding : {"br", "gzip"}) {
    auto r = httpRequest(port_, "GET", "/api/docs/openapi.json", {}, "Accept-Encoding: " + coding + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-encoding"), coding);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("vary"), "Accept-Encoding");
    EXPECT_EQ(r->header("cache-control"), "no-cache");
    EXPECT_EQ(coding == "br" ? test::unbrotli(r->body) : test::gunzip(r->body), plain->body) << coding;
    // The compressed document must be less than a fifth of the plain one, so a coding that is
    // named but saves next to nothing fails.
    EXPECT_LT(r->body.size() * 5, plain->body.size()) << coding;
    tags.insert(r->header("etag"));
    auto again = httpRequest(port_, "GET", "/api/docs/openapi.json", {},
                             "Accept-Encoding: " + coding + "\r\nIf-None-Match: " + r->header("etag") + "\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << coding;
  }
  EXPECT_EQ(tags.size(), 3u) << "each coding of the document is a version of its own";
}

TEST_F(ServerTest, SecurityHeadersOnEveryAnswer) {
  start();
  // The targets differ in how the answer comes about. With the admin token they give 200, 404, 500
  // from the handler that throws, 501, and the public document; without a token the protected ones
  // give 401. The headers have to be there whichever part of the server wrote the answer.
  for (auto target : {"/api/vms/a", "/api/nothing", "/api/vms", "/api/metrics", "/api/docs/openapi.json"}) {
    for (std::string token : {"admin-token", ""}) {
      auto r = get(target, token);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << target << " " << r->status;
      EXPECT_EQ(r->header("x-frame-options"), "DENY") << target;
      EXPECT_EQ(r->header("referrer-policy"), "no-referrer") << target;
      EXPECT_EQ(r->header("content-security-policy"),
                "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' "
                "data:; connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
          << target;
    }
  }
}

TEST_F(ServerTest, AuthenticationAndRoles) {
  start();
  struct Case {
    std::string method, target, auth;
    int status;
    std::string error;  // empty: no error expected
  };
  // For the viewer, 403 on a VM route means the role check stopped the request before the handler.
  // The 501 on the two /me routes means the check let it through to an operation that is not
  // built, since those change only the caller's own account.
  std::vector<Case> cases = {
      {"GET", "/api/vms/a", "", 401, "unauthorized"},
      // The scheme is case-insensitive, then one or more spaces.
      {"GET", "/api/vms/a", "Authorization: bearer admin-token\r\n", 200, ""},
      {"GET", "/api/vms/a", "Authorization: BEARER   admin-token\r\n", 200, ""},
      {"GET", "/api/vms/a", "Authorization: Bearer\tadmin-token\r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Bearer admin token\r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Basic YWRtaW46eA==\r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Bearer \r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Basic YTpi\r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Bearer wrong\r\n", 401, "unauthorized"},
      {"GET", "/api/vms/a", "Authorization: Bearer broken\r\n", 503, "authentication unavailable"},
      {"GET", "/api/vms/a", "Authorization: Bearer viewer-token\r\n", 200, ""},
      {"POST", "/api/vms", "Authorization: Bearer viewer-token\r\n", 403, "administrator role required"},
      {"POST", "/api/vms/a/start", "Authorization: Bearer viewer-token\r\n", 403, "administrator role required"},
      {"PATCH", "/api/me/password", "Authorization: Bearer viewer-token\r\n", 501, "not implemented yet"},
      {"POST", "/api/me/api-keys", "Authorization: Bearer viewer-token\r\n", 501, "not implemented yet"},
      {"POST", "/api/vms", "Authorization: Bearer admin-token\r\n", 201, ""},
  };
  for (const auto& c : cases) {
    // The calls that are not GET carry a body createVM accepts, so the administrator's POST can
    // reach 201 and a refusal cannot be blamed on the body.
    std::string payload = c.method == "GET" ? "" : R"({"name":"a"})";
    auto r = httpRequest(port_, c.method, c.target, payload, c.auth);
    ASSERT_TRUE(r) << c.auth;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.auth;
    if (!c.error.empty()) {
      EXPECT_EQ(body(*r)["error"], c.error) << c.auth;
    }
    // A refused credential names the scheme to use.
    EXPECT_EQ(r->header("www-authenticate"), c.status == 401 ? "Bearer" : "") << c.auth;
  }
  // The claims reach the handler.
  EXPECT_EQ(body(*get("/api/vms/a", "viewer-token"))["user"], "bob");
}

TEST_F(ServerTest, JSONBodiesAreCheckedStrictly) {
  start();
  struct Case {
    std::string body;
    int status;
  };
  // The 400 cases are, in order, a second document after the first, a key createVM does not list,
  // text that breaks off, and an array in place of an object. The name cases add 11 bytes of JSON
  // around the letters, so the smaller one is 11 bytes over the limit. The last is one byte over
  // and all spaces: it would not parse either, so its 413 shows that size is judged first.
  std::vector<Case> cases = {
      {R"({"name":"web1","cpus":2})", 201},
      {R"({"name":"web1"} {"name":"web2"})", 400},
      {R"({"name":"web1","colour":"red"})", 400},
      {R"({"name":)", 400},
      {R"([1,2])", 400},
      // Over 1 MiB, by a little and by a lot (within the transport's
      // 8 MiB): too large, whatever the size.
      {R"({"name":")" + std::string(kMaxJSONBody, 'a') + R"("})", 413},
      {R"({"name":")" + std::string(4 * kMaxJSONBody, 'a') + R"("})", 413},
      {std::string(kMaxJSONBody + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/api/vms", c.body);
    ASSERT_TRUE(r) << c.body.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    if (c.status == 400) {
      EXPECT_EQ(body(*r)["error"], "invalid request");
    }
    if (c.status == 413) {
      EXPECT_EQ(body(*r)["error"], "request body too large");
    }
  }
}

TEST_F(ServerTest, BodyLimitOfTheTransport) {
  ListenerOptions lo;
  lo.bodyLimit = 4096;
  start(nullptr, lo);
  // Declared too large: refused before the body is sent.
  HttpConnection declared(port_);
  // Only the head is sent. A server that waited for the 100000 bytes would not answer, so a reply
  // at all shows that the declared length was enough to refuse.
  ASSERT_TRUE(declared.sendRaw(
      "POST /api/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\nContent-Length: 100000\r\n\r\n"));
  auto r1 = declared.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 413);
  EXPECT_EQ(body(*r1)["error"], "request body too large");
  // The announced body was not read, so the server cannot tell where a next request would begin
  // and has to close.
  EXPECT_TRUE(declared.closedByPeer());

  // Sent too large in chunks without a declared length.
  HttpConnection chunked(port_);
  std::string chunk(3000, 'a');
  ASSERT_TRUE(chunked.sendRaw(
      "POST /api/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // bb8 is 3000 in hexadecimal. The total passes 4096 within the second chunk, at 6000, so the
  // server may refuse and close while the rest is still being sent; for that reason the results of
  // these sends are not checked.
  for (int i = 0; i < 3; ++i) chunked.sendRaw("bb8\r\n" + chunk + "\r\n");
  chunked.sendRaw("0\r\n\r\n");
  auto r2 = chunked.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);

  // At the limit it is handled.
  std::string ok = R"({"name":")" + std::string(4096 - 11, 'a') + R"("})";
  // The frame is 9 bytes before the letters and 2 after them: 9 + 4085 + 2 = 4096. The limit
  // itself is still allowed; a body of 4097 would not be.
  ASSERT_EQ(ok.size(), 4096u);
  EXPECT_EQ(send("POST", "/api/vms", ok)->status, 201);
}

TEST_F(ServerTest, ExceptionsBecome500AndAreLogged) {
  start();
  auto r = get("/api/vms");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(body(*r)["error"], "internal server error");
  EXPECT_EQ(r->header("x-frame-options"), "DENY");

  // One failing request leaves two records: this one with the exception and its stack, and the
  // usual request entry checked below.
  auto panic = sink_->find("panic recovered", "path", "/api/vms");
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->level, Level::Error);
  // The exception's text belongs in the log only; the client got the general message checked
  // above.
  EXPECT_EQ(field(*panic, "panic"), "boom in listVMs");
  EXPECT_EQ(field(*panic, "method"), "GET");
  // Only the presence of a stack is checked, because its text differs between builds.
  EXPECT_NE(field(*panic, "stack"), "<absent>");

  auto logged = sink_->find("request", "path", "/api/vms");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, Level::Error);
  EXPECT_EQ(field(*logged, "status"), "500");
  EXPECT_EQ(field(*logged, "response"), R"({"error":"internal server error"})");

  // The server keeps working.
  EXPECT_EQ(get("/api/vms/a")->status, 200);
}

TEST_F(ServerTest, RequestLogEntries) {
  start();
  // The three requests end in 200, 401 and 500, one for each kind of entry looked at below.
  ASSERT_TRUE(get("/api/vms/a"));
  ASSERT_TRUE(get("/api/vms/a", ""));
  ASSERT_TRUE(get("/api/networks"));

  auto records = sink_->records();
  auto ok = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return r.message == "request" && field(r, "status") == "200" && field(r, "path") == "/api/vms/a";
  });
  ASSERT_NE(ok, records.end());
  EXPECT_EQ(ok->level, Level::Info);
  EXPECT_EQ(field(*ok, "method"), "GET");
  // The body is logged for failures only; a success leaves the field out.
  EXPECT_EQ(field(*ok, "response"), "<absent>");
  EXPECT_TRUE(field(*ok, "remote").starts_with("127.0.0.1:"));
  EXPECT_NE(field(*ok, "took"), "<absent>");
  // The size sent includes the newline that ends a JSON answer: 25 characters and the newline make
  // 26. The logged response text leaves that newline out.
  EXPECT_EQ(field(*ok, "bytes"), std::to_string(std::string_view("{\"id\":\"a\",\"user\":\"alice\"}\n").size()));

  auto denied = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return r.message == "request" && field(r, "status") == "401";
  });
  ASSERT_NE(denied, records.end());
  EXPECT_EQ(denied->level, Level::Warn);
  EXPECT_EQ(field(*denied, "response"), R"({"error":"unauthorized"})");

  // A long failure body is cut to 2048 bytes in the log.
  auto big = sink_->find("request", "path", "/api/networks");
  ASSERT_TRUE(big);
  // The text before the message, {"error":", takes 10 of the 2048 bytes, which leaves 2038 for the
  // x's. The cut also drops the closing quote and brace.
  EXPECT_EQ(field(*big, "response"), R"({"error":")" + std::string(2048 - 10, 'x'));
  // Counts what was sent and not what was logged: 5000 letters, 10 characters before them, 2
  // after, and the newline, 5013 in all.
  EXPECT_EQ(field(*big, "bytes"), std::to_string(5000 + 13));
}

TEST_F(ServerTest, PaginationAndJobSubmission) {
  start();
  // Three items in pages of two make two pages. Page 5 is past the end and is brought back to page
  // 2, which holds the one item left; the answer reports the page really served.
  auto page = get("/api/disks?page=5&page_size=2");
  ASSERT_TRUE(page);
  EXPECT_EQ(body(*page), json::parse(R"({"items":["c"],"page":2,"page_size":2,"total":3,"total_pages":2})"));
  auto bad = get("/api/disks?page_size=101");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(body(*bad)["error"], "page_size must be between 1 and 100");

  auto job = send("POST", "/api/vms/web1/start", "");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, 202);
  EXPECT_EQ(body(*job)["state"], "pending");
  std::lock_guard lock(queue_->mu);
  ASSERT_EQ(queue_->payloads.size(), 1u);
  // The id from the path has become the job's target, and with no payload nothing else is in the
  // record.
  EXPECT_EQ(queue_->payloads[0], json({{"action", "vm.start"}, {"target", "web1"}}));
}

TEST_F(ServerTest, MutationNotices) {
  start();
  ASSERT_EQ(send("POST", "/api/media", "{}")->status, 201);
  ASSERT_EQ(get("/api/media")->status, 501);
  ASSERT_EQ(send("DELETE", "/api/templates/t1", "")->status, 501);
  ASSERT_EQ(send("POST", "/api/vms/a/start", "")->status, 202);
  ASSERT_EQ(send("POST", "/api/media", "{}", "viewer-token")->status, 403);  // refused: no notice
  std::lock_guard lock(broadcastMu_);
  // Five requests give two notices. The media upload names everything it may touch, and the DELETE
  // on a template gives a notice even though its operation answers 501. Reading the list, starting
  // a VM (answered 202 with a job) and the refused upload give none. The comparison includes the
  // order.
  EXPECT_EQ(broadcasts_, (std::vector<std::vector<std::string>>{{"media", "disks", "storage", "vms"}, {"templates"}}));
}

TEST_F(ServerTest, OpenAPIDocumentIsPublic) {
  start();
  auto r = get("/api/docs/openapi.json", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(body(*r)["info"]["title"], "Kiln API");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  HttpConnection c(port_);
  ASSERT_TRUE(c.connected());
  auto first = c.request("GET", "/api/vms/one", "", "Authorization: Bearer admin-token\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(body(*first)["id"], "one");
  auto second = c.request("POST", "/api/vms", R"({"name":"two"})", "Authorization: Bearer admin-token\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  // Two requests sent back to back are answered in order.
  ASSERT_TRUE(c.send("GET", "/api/vms/three", "", "Authorization: Bearer admin-token\r\n"));
  ASSERT_TRUE(c.send("GET", "/api/vms/four", "", "Authorization: Bearer admin-token\r\n"));
  // The second request was sent before the first was answered, so it may already be in the
  // server's buffer. It must neither be lost nor overtake the first; the differing ids make a swap
  // visible.
  EXPECT_EQ(body(*c.read())["id"], "three");
  EXPECT_EQ(body(*c.read())["id"], "four");
  // "Connection: close" ends it after the answer.
  auto last = c.request("GET", "/api/vms/five", "", "Authorization: Bearer admin-token\r\nConnection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, ContinueAndHead) {
  start();
  HttpConnection c(port_);
  // 13 is the exact length of {"name":"ok"}. The body is held back until the interim answer has
  // come, as a client that sends this Expect header would do.
  ASSERT_TRUE(c.sendRaw("POST /api/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\n"
                        "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.sendRaw(R"({"name":"ok"})"));
  // The 100 is an answer of its own, and the real one follows on the same connection after the
  // body.
  auto final = c.read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 201);

  // HEAD announces the length but sends no body; the connection stays usable.
  ASSERT_TRUE(c.send("HEAD", "/api/docs/openapi.json"));
  auto head = c.read(10000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);  // the document is routed for GET only
  // Had the HEAD answer brought a body, its bytes would still be in the connection and would be
  // read as the start of this reply. The 200 therefore also shows that none was sent.
  auto next = c.request("GET", "/api/docs/openapi.json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, ConnectionTimeouts) {
  ListenerOptions lo;
  // The two limits are set apart so that a pause of 400 ms falls between them: too long for a
  // header being sent, but allowed for a connection that waits between requests.
  lo.headerTimeout = 300ms;
  lo.idleTimeout = 600ms;
  start(nullptr, lo);
  // A client that never finishes its header is dropped.
  HttpConnection slow(port_);
  ASSERT_TRUE(slow.sendRaw("GET /api/vms/a HTTP/1.1\r\nHost: x\r\n"));
  auto begin = std::chrono::steady_clock::now();
  // The head lacks its closing blank line, so the request is never complete. The wait of up to 3 s
  // and the 2 s bound leave room for a slow machine while still telling 300 ms from a much longer
  // default.
  EXPECT_TRUE(slow.closedByPeer(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  // A kept-alive connection is closed after the idle time.
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.request("GET", "/api/vms/a", "", "Authorization: Bearer admin-token\r\n"));
  std::this_thread::sleep_for(400ms);  // beyond the header limit, within the idle limit
  auto again = idle.request("GET", "/api/vms/b", "", "Authorization: Bearer admin-token\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer(3000));
  auto waited = std::chrono::steady_clock::now() - begin;
  // The bound is below the 600 ms that were set, because the server's idle time starts when it
  // finishes the answer, a little before the client has read it and taken the time.
  EXPECT_GT(waited, 400ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(ServerTest, MalformedRequestsAndBusyPort) {
  start();
  HttpConnection c(port_);
  ASSERT_TRUE(c.sendRaw("NOT HTTP AT ALL\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closedByPeer());

  // The port is in use by the fixture's own listener. What follows the prefix is not compared, as
  // the wording of the reason may differ.
  auto second = Listener::start(server_->handler(), "127.0.0.1", port_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message().starts_with("listen on 127.0.0.1:" + std::to_string(port_) + ": "))
      << second.error().message();
  // Address and port are separate arguments, so a text that holds both is no address. The message
  // repeats it as given.
  auto bad = Listener::start(server_->handler(), "localhost:80", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "listen on localhost:80: invalid address");
}

TEST_F(ServerTest, SlowHandlerDoesNotStallOthers) {
  start();
  auto slow = std::async(std::launch::async, [&] { return get("/api/host"); });
  // Without this wait the quick request could be answered before the slow one had reached its
  // handler, and the test would prove nothing.
  ASSERT_TRUE(gate_.waitInside());
  auto quick = get("/api/vms/a");  // answered while the slow one waits
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  // Must come before slow.get(), which would otherwise wait for a handler that nobody lets go.
  gate_.release();
  EXPECT_EQ(slow.get()->status, 200);
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInProgress) {
  start();
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.connected());
  HttpConnection busy(port_);
  ASSERT_TRUE(busy.send("GET", "/api/host", "", "Authorization: Bearer admin-token\r\n"));
  ASSERT_TRUE(gate_.waitInside());

  // shutdown() blocks until the handler is done, so it runs on a thread of its own while the test
  // looks at the connections.
  auto done = std::async(std::launch::async, [&] { return listener_->shutdown(5s); });
  // The idle connection is closed and new connections are refused.
  EXPECT_TRUE(idle.closedByPeer());
  // Gives the listener time to stop listening; a connection made earlier might still be taken in.
  std::this_thread::sleep_for(100ms);
  HttpConnection late(port_);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // still waiting for the handler

  gate_.release();
  auto reply = busy.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The client did not ask for this. The server announces the close because it is stopping, so the
  // client knows not to send another request here.
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  auto status = done.get();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  // The handler finished within the five seconds, so its context must not have been cancelled. The
  // next test checks the opposite case.
  EXPECT_FALSE(handlerSawCancel_);
}

TEST_F(ServerTest, ShutdownDeadlineCancelsHandlers) {
  start();
  HttpConnection busy(port_);
  ASSERT_TRUE(busy.send("GET", "/api/host", "", "Authorization: Bearer admin-token\r\n"));
  ASSERT_TRUE(gate_.waitInside());
  auto begin = std::chrono::steady_clock::now();
  // The gate stays closed, so nothing but the end of the request's context can free the handler.
  // After 300 ms the shutdown has to cancel it and report the failure.
  auto status = listener_->shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "shutdown: deadline exceeded");
  EXPECT_LT(took, 3s);
  // Read as soon as shutdown() has returned, so the handler must have left its wait by then.
  EXPECT_TRUE(handlerSawCancel_);  // the handler's context ended
  EXPECT_FALSE(busy.read(1000).has_value());  // the connection closed without an answer
}

TEST_F(ServerTest, RequestsThatNameNothingAreRefused) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;  // empty: a success
  };
  const std::string auth = "Authorization: Bearer admin-token\r\n";
  // The ids are judged by what they decode to, although handlers get them undecoded. %FF cannot
  // occur in UTF-8 and %C0%AF is an overlong form of "/", so both are refused; %C3%A9 is a proper
  // "é". The start route is used for one of them so that a mistake would leave a job in the queue.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /api/vms/a HTTP/1.1\r\n" + auth + "\r\n", 400, "missing Host header"},
      {"HTTP/1.0 needs no Host", "GET /api/vms/a HTTP/1.0\r\n" + auth + "\r\n", 200, ""},
      {"undecodable id", "POST /api/vms/%FF/start HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400,
       "invalid path parameter"},
      {"overlong encoding", "GET /api/vms/%C0%AF HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400,
       "invalid path parameter"},
      {"text id", "GET /api/vms/caf%C3%A9 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.sendRaw(c.request)) << c.name;
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(*r)["error"], c.error) << c.name;
    }
    // Some of these answers come before a route is chosen or a handler is run, and they need the
    // headers as well.
    EXPECT_EQ(r->header("x-frame-options"), "DENY") << c.name;
  }
  std::lock_guard lock(queue_->mu);
  EXPECT_TRUE(queue_->payloads.empty()) << "nothing was queued for an id that is no text";
}

// More blocking requests than there are threads serving connections: the
// others are answered at once, because blocking routes run on their pool.
TEST_F(ServerTest, BlockingRoutesNeverStallTheOthers) {
  ListenerOptions lo;
  lo.workers = 2;
  // The pool has as many threads as there are blocked requests, so all 16 can be inside at once.
  // With fewer, some would sit in the queue and waitInside(16) below could not be satisfied. Only
  // two workers serve connections, far fewer than the requests that block.
  pool_ = std::make_shared<WorkPool>(WorkPool::Options{.threads = 16, .queue = 16});
  start(nullptr, lo);
  constexpr int kBlocked = 16;
  std::vector<std::future<std::optional<test::HttpReply>>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    // Each request blocks its client until the latch opens, so each gets a thread of its own.
    blocked.push_back(std::async(std::launch::async, [&] { return get("/api/vms/web/guest-agent"); }));
  }
  ASSERT_TRUE(blocked_.waitInside(kBlocked));

  HttpConnection c(port_);
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 200; ++i) {
    auto begin = std::chrono::steady_clock::now();
    auto me = c.request("GET", "/api/me", "", "Authorization: Bearer viewer-token\r\n");
    took.push_back(std::chrono::steady_clock::now() - begin);
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200);
  }
  std::sort(took.begin(), took.end());
  // With 200 samples this is index 198, the second slowest, so one stray delay does not fail the
  // test.
  auto p99 = took[took.size() * 99 / 100];
  // Stalled, each would wait for a blocked handler (seconds); the precise
  // figure comes from the HTTP benchmark.
  EXPECT_LT(p99, 100ms) << "p99 " << std::chrono::duration_cast<std::chrono::microseconds>(p99).count() << " us";
  std::cout << "GET /api/me with " << kBlocked << " blocked requests: p99 "
            << std::chrono::duration_cast<std::chrono::microseconds>(p99).count() << " us\n";

  // Has to happen before the replies are collected, since each of them waits on this latch.
  blocked_.release();
  for (auto& f : blocked) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ServerTest, FullPoolAnswersBusy) {
  // One thread and one queue place: the first request runs, the second waits, and the third finds
  // no room.
  pool_ = std::make_shared<WorkPool>(WorkPool::Options{.threads = 1, .queue = 1});
  start();
  auto running = std::async(std::launch::async, [&] { return get("/api/vms/a/guest-agent"); });
  ASSERT_TRUE(blocked_.waitInside(1));
  auto queued = std::async(std::launch::async, [&] { return get("/api/vms/b/guest-agent"); });
  // Waits up to 5 s (500 times 10 ms) for the second request to be queued. If the third were sent
  // too early, it could take the queue place itself and would not be refused.
  for (int i = 0; i < 500 && pool_->queued() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_->queued(), 1u);
  auto refused = get("/api/vms/c/guest-agent");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body(*refused)["error"], "server busy");
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_EQ(refused->header("x-frame-options"), "DENY");
  EXPECT_TRUE(sink_->find("request", "status", "503")) << "the refusal is logged like any answer";
  // Frees the running request; the queued one then gets the thread and passes the open latch too.
  blocked_.release();
  EXPECT_EQ(running.get()->status, 200);
  EXPECT_EQ(queued.get()->status, 200);
}

// Credentials come before a body: a request that needs a caller and has
// none is refused on its head, its body never read (nor waited for).
TEST_F(ServerTest, ProtectedBodiesAreNotReadBeforeTheCredentials) {
  start();
  for (std::string auth : {"", "Authorization: Bearer wrong\r\n", "Authorization: Bearer viewer-token\r\n"}) {
    HttpConnection c(port_);
    // No byte of the declared body is ever sent, so a server that wanted it first would let the 2
    // s read run out. 4000000 is below the transport's own 8 MiB limit, so that limit cannot be
    // what refuses the request.
    ASSERT_TRUE(c.sendRaw("POST /api/vms HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 4000000\r\n\r\n"));
    auto r = c.read(2000);
    ASSERT_TRUE(r) << "answered before the body: " << auth;
    // Without a token or with a wrong one the caller is unknown, 401; the viewer is known but
    // lacks the role, 403.
    EXPECT_EQ(r->status, auth.empty() || auth.find("wrong") != std::string::npos ? 401 : 403) << auth;
    EXPECT_TRUE(c.closedByPeer()) << "the unread body ends the connection";
  }
  // With the right caller the same head waits for its body (the route's
  // limit, 1 MiB, refuses this one at once).
  HttpConnection c(port_);
  ASSERT_TRUE(c.sendRaw("POST /api/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\n"
                        "Content-Length: 4000000\r\n\r\n"));
  auto r = c.read(2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// The bodies being read at once share one budget: past it a body is
// refused unread, and its place comes back once a body is done.
TEST_F(ServerTest, BodiesBeingReadShareOneBudget) {
  ListenerOptions lo;
  lo.bodyBudget = 10000;
  start(nullptr, lo);
  const std::string head = "POST /api/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\n";
  HttpConnection slow(port_);
  // The declared 8000 bytes count against the budget at once, though only 9 have arrived. That
  // leaves 2000, too few for the second body of 8000.
  ASSERT_TRUE(slow.sendRaw(head + "Content-Length: 8000\r\n\r\n{\"name\":\""));
  // Lets the server take in the first head, so that it is the second request that finds the budget
  // used.
  std::this_thread::sleep_for(100ms);
  HttpConnection second(port_);
  ASSERT_TRUE(second.sendRaw(head + "Content-Length: 8000\r\n\r\n"));
  auto refused = second.read(2000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body(*refused)["error"], "server busy");
  EXPECT_EQ(refused->header("retry-after"), "1");
  // The first body completes; the budget is whole again.
  ASSERT_TRUE(slow.sendRaw(std::string(8000 - 9 - 2, 'a') + "\"}"));
  // The body is now complete: the 9 bytes sent first, 7989 letters and the 2 closing characters
  // make 8000.
  auto done = slow.read(2000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 201);
  // This body has 7011 bytes. It would not fit into the 2000 left beside the first one, so its 201
  // shows that the 8000 were given back.
  EXPECT_EQ(send("POST", "/api/vms", std::string(R"({"name":")") + std::string(7000, 'b') + "\"}")->status, 201);
}

// One account takes only a share of the pool for slow work: past it that
// account's requests are refused while another account's still run, and
// signing in has a pool of its own that no slow request can fill.
TEST_F(ServerTest, OneAccountTakesOnlyAShareOfTheSlowPool) {
  // Four threads against a share of two: when the viewer's third request is refused, two threads
  // are still free. The refusal can therefore come only from the share and not from a full pool.
  pool_ = std::make_shared<WorkPool>(WorkPool::Options{.threads = 4, .queue = 4});
  configure_ = [](ServerOptions& o) {
    o.blockingShare = 2;
    o.publicPool = std::make_shared<WorkPool>(WorkPool::Options{.threads = 1, .queue = 1});
  };
  start();
  std::vector<std::future<std::optional<test::HttpReply>>> viewer;
  for (int i = 0; i < 2; ++i) {
    viewer.push_back(std::async(std::launch::async, [&] { return get("/api/vms/a/guest-agent", "viewer-token"); }));
  }
  ASSERT_TRUE(blocked_.waitInside(2));
  auto third = get("/api/vms/a/guest-agent", "viewer-token");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503) << "the viewer's share is taken";
  EXPECT_EQ(body(*third)["error"], "server busy");
  auto admin = std::async(std::launch::async, [&] { return get("/api/vms/b/guest-agent"); });
  // The count includes the viewer's two, so three inside means that the administrator's request is
  // running as well.
  ASSERT_TRUE(blocked_.waitInside(3)) << "another account's request still runs";
  auto login = send("POST", "/api/login", R"({"username":"a","password":"b"})", "");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << "signing in runs on its own pool";
  blocked_.release();
  for (auto& f : viewer) EXPECT_EQ(f.get()->status, 200);
  EXPECT_EQ(admin.get()->status, 200);
}

// One client address holds only a share of the connections; past the total
// the connection idle longest gives way, and only when none is idle is a
// new one refused.
TEST_F(ServerTest, ConnectionsAreSharedOutByAddress) {
  ListenerOptions lo;
  // The share of one address is smaller than the total, so one address can reach its limit while
  // there is still a place for another.
  lo.maxConnections = 4;
  lo.perAddress = 3;
  start(nullptr, lo);
  // Makes one request and leaves the connection open, so that it then counts as idle. It returns
  // the status, or 0 when no answer came; it uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto keepAlive = [&](HttpConnection& c) {
    EXPECT_TRUE(c.send("GET", "/api/vms/a", "", "Authorization: Bearer admin-token\r\n"));
    auto r = c.read(2000);
    return r ? r->status : 0;
  };
  std::vector<std::unique_ptr<HttpConnection>> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_EQ(keepAlive(*mine.back()), 200);
  }
  HttpConnection fourth(port_);
  // The total of four is not reached yet, since three connections are open; it is the limit per
  // address that refuses this one.
  ASSERT_TRUE(fourth.send("GET", "/api/vms/a", "", "Authorization: Bearer admin-token\r\n"));
  auto refused = fourth.read(2000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body(*refused)["error"], "too many connections from this address");
  // Another address is served; at the total, the longest idle of the
  // first address's connections gives way to it.
  HttpConnection other(port_, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(keepAlive(other), 200);
  // Three connections of the first address and "other" fill the four places, so this one needs
  // room. mine[0] made its request before the rest and has been idle longest.
  HttpConnection third(port_, "127.0.0.3");
  EXPECT_EQ(keepAlive(third), 200);
  EXPECT_TRUE(mine[0]->closedByPeer(2000)) << "the connection idle longest was closed";

  // Connections that never send a request wait as much as kept-alive ones:
  // the oldest of them makes room too, so that they cannot keep a client
  // that asks out.
  mine.clear();
  std::vector<std::unique_ptr<HttpConnection>> silent;
  // "other" and "third" still hold places when these arrive. They have been idle longer, so they
  // give way first, and in the end the four silent connections fill the total with silent[0] as
  // the oldest.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<HttpConnection>(port_, ("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(silent.back()->connected());
    std::this_thread::sleep_for(20ms);  // an order of age
  }
  HttpConnection asking(port_, "127.0.0.4");
  EXPECT_EQ(keepAlive(asking), 200) << "silent connections kept a client out";
  EXPECT_TRUE(silent[0]->closedByPeer(2000)) << "the oldest silent connection was closed";
}

// Framing that cannot be trusted ends the connection: a body announced in a
// transfer coding the server does not take never runs as a request of its
// own.
TEST_F(ServerTest, UntrustedFramingEndsTheConnection) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A complete request with a good token. If the server read on after the refused message, this
  // one would be answered on the same connection, and the check for the close would fail.
  const std::string smuggled = "GET /api/vms/smuggled HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\n\r\n";
  // The status depends on whether the end of the body can be found. A list that ends in chunked
  // has a clear end, so "gzip, chunked" is understood but not supported, 501. Without chunked at
  // the end, or with it in HTTP/1.0, the length is unclear and the answer is 400. The other cases
  // have a bad Host or a target form that does not go with GET.
  const Case cases[] = {
      {"unknown coding", "POST /api/vms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked not last",
       "POST /api/vms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
      {"a coding before chunked",
       "POST /api/vms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"chunked in HTTP/1.0", "POST /api/vms HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET /api/vms/a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400},
      {"a Host with a space", "GET /api/vms/a HTTP/1.1\r\nHost: x y\r\n\r\n" + smuggled, 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400},
      {"authority for GET", "GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.sendRaw(c.request)) << c.name;
    auto r = conn.read(2000);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name << ": nothing after it is read as a request";
  }
  // An absolute target names its path; an unknown method is none to route.
  HttpConnection absolute(port_);
  // The path comes from the full address in the request line; the differing Host header does not
  // get in the way.
  ASSERT_TRUE(absolute.sendRaw("GET http://kiln.test/api/vms/abs HTTP/1.1\r\nHost: other\r\n"
                               "Authorization: Bearer admin-token\r\n\r\n"));
  auto abs = absolute.read(2000);
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->status, 200);
  EXPECT_EQ(body(*abs)["id"], "abs");
  // The path exists, but a method the server does not know gives 501 and not the 405 of a known
  // method that the route lacks.
  auto odd = send("BREW", "/api/vms/a", "");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 501);
}

// Out of descriptors, the listener waits before it accepts again instead
// of retrying at once (which burns a core), says so once, and serves the
// waiting connections when descriptors are back.
TEST_F(ServerTest, AcceptBacksOffWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens a pipe to check a type it has not met yet;
  // with no descriptor left it reports every such check as a fault, in any
  // thread. The plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  start();
  std::vector<int> clients;
  // Made before the limit is lowered: client and server share one process, so afterwards the test
  // could not open sockets either.
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor becomes the limit: no new one can be made.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open() returns the lowest free number, so all numbers below it are in use. If it is 12, then 0
  // to 11 are taken, and a limit of 12 allows no further descriptor.
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system completes these connections in the listen queue without an accept(), so connect()
  // succeeds although the server cannot take them. EXPECT is used because leaving the test here
  // would keep the lowered limit for the tests after it.
  for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Processor time of the whole process, user and system together. A loop that retries without a
  // pause shows up here, while one that sleeps does not.
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(600ms);
  // A spinning loop would use about as much processor time as the 600 ms that passed; 150 ms
  // leaves room for the other threads.
  auto spent = cpu() - before;
  // Put back before the results are judged, because reporting a failure may need descriptors too.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(spent, 150ms) << "the accept loop spun";

  // Served once descriptors are back.
  std::string request = "GET /api/vms/a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-token\r\n\r\n";
  // Uses a connection made while descriptors were short, which shows that it was kept waiting and
  // not dropped.
  ASSERT_EQ(::write(clients[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  pollfd p{clients[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64] = {};
  // Reads one byte less than the buffer holds, so the text stays zero-terminated for the
  // comparison below.
  ASSERT_GT(::read(clients[0], buf, sizeof buf - 1), 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 200")) << buf;
  for (int fd : clients) ::close(fd);

  int warnings = 0;
  // The comparison counts as 0 or 1. Four connections were waiting and several attempts may have
  // failed in the meantime, yet one warning has to be enough.
  for (const auto& r : sink_->records()) warnings += r.message == "accept failed; backing off";
  EXPECT_EQ(warnings, 1) << "one warning per episode";
  auto messages = sink_->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "accepting connections again"), messages.end());
}

// A route that streams its body, through the whole server: the caller is
// checked on the head (the body unread), the handler runs on the pool as
// soon as the head is in and judges the declared length itself (the
// transport's own limit is not the route's), and the route's limit holds
// while the body is read.
TEST(StreamedRoute, CallerFirstThenTheBodyAsItArrives) {
  // The route's limit, 1 MiB. The transport's limit below is set to a quarter of it, so that the
  // two can be told apart by which bodies pass.
  constexpr size_t kLimit = 1048576;
  ServerOptions o;
  o.logger = Logger(std::make_shared<CaptureSink>(), Level::Trace);
  auto pool = std::make_shared<WorkPool>(WorkPool::Options{.threads = 2, .queue = 4});
  o.pool = pool;
  o.authenticate = [](const Context&, std::string_view token) -> Result<Principal> {
    if (token == "admin-token") return Principal{"u1", "alice", "admin"};
    return fail(Error("invalid credentials", &kinds::kUnauthenticated));
  };
  Handler upload = [](Request& r) {
    // A chunked request has no Content-Length, so the header is empty and this check is skipped;
    // its size is then judged while it is read.
    if (auto len = r.header("Content-Length"); !len.empty() && std::stoull(std::string(len)) > kLimit) {
      return errorResponse(413, "upload exceeds the 1 MiB limit");
    }
    uint64_t total = 0;
    std::vector<char> buf(65536);
    while (true) {
      // Gives the number of bytes placed in buf, 0 at the end of the body, or an error. A body
      // that grows past the route's limit ends in kRequestBodyTooLarge, which becomes a 413; other
      // failures become a 500.
      auto n = r.bodyStream->read(buf);
      if (!n) return errorResponse(n.error().is(&kRequestBodyTooLarge) ? 413 : 500, n.error().message());
      if (*n == 0) break;
      total += *n;
    }
    return writeJSON(201, {{"bytes", total}});
  };
  // The last two values of the route are its body limit and the mark that it streams. Such a route
  // must also be marked as one that may block, or Server::create() refuses it.
  ASSERT_TRUE(o.operations.add(
      {RouteInfo{"POST", "/uploads", "uploadThing", Access::Admin, kMayBlock, {}, kLimit, true}, {.request = "Upload"},
       upload}));
  ASSERT_TRUE(o.operations.add({RouteInfo{"POST", "/things", "createThing", Access::Admin},
                                {.request = "Thing"},
                                [](Request&) { return writeJSON(201, json::object()); }}));
  auto server = Server::create(std::move(o));
  ASSERT_TRUE(server) << server.error().message();
  ListenerOptions lo;
  // 256 KiB is less than the 524288 bytes that one case uploads, so its 201 proves that this limit
  // does not bind a streamed route.
  lo.bodyLimit = 256 * 1024;
  lo.admit = (*server)->admitter();
  // Lets the listener recognise a streamed route from the head, so that it hands the body over as
  // it arrives and does not collect it first.
  lo.streams = (*server)->streamCheck();
  auto listener = Listener::start((*server)->handler(), "127.0.0.1", 0, lo);
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->port();

  // Frames a body as chunks of 16384 bytes, 4000 in hexadecimal, and rounds the size up to whole
  // chunks. The limit plus 16384 makes 65 chunks, one more than the 64 that fit.
  auto chunked = [](size_t size) {
    std::string out;
    for (size_t sent = 0; sent < size; sent += 16384) out += "4000\r\n" + std::string(16384, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  };
  const std::string admin = "Authorization: Bearer admin-token\r\n";
  struct Case {
    const char* name;
    std::string head;  // after the request line and Host
    std::string body;
    int status;
    std::string answer;
    // Comes last and has a default, so only the case for the other route has to name a path.
    const char* path = "/api/uploads";
  };
  // 4294967296 is 4 GiB, a length that does not fit into 32 bits. It is declared but not sent, so
  // those answers come from the head alone. The second case has no caller either, yet gets 413
  // where the first gets 401.
  const Case cases[] = {
      {"no caller", "Content-Length: 4294967296\r\n", "", 401, R"({"error":"unauthorized"})"},
      // Where the body is read whole, the transport's limit comes first.
      {"no caller, a route that reads its body whole", "Content-Length: 4294967296\r\n", "", 413,
       R"({"error":"request body too large"})", "/api/things"},
      {"declared past the limit", admin + "Content-Length: 4294967296\r\n", "", 413,
       R"({"error":"upload exceeds the 1 MiB limit"})"},
      {"past the transport's limit, within the route's", admin + "Content-Length: 524288\r\n",
       std::string(524288, 'b'), 201, R"({"bytes":524288})"},
      {"sent past the limit", admin + "Transfer-Encoding: chunked\r\n", chunked(kLimit + 16384), 413,
       R"({"error":"request body too large"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port);
    ASSERT_TRUE(conn.sendRaw(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n", c.path) + c.head + "\r\n" + c.body));
    auto r = conn.read(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    while (!r->body.empty() && r->body.back() == '\n') r->body.pop_back();
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(r->header("x-frame-options"), "DENY");
  }
  (void)(*listener)->shutdown(2s);
  // Closed after the listener, which could otherwise still pass requests to it.
  pool->close();
}

// A handler that reads its body as it arrives waits for the client: it
// must run on the pool, never where requests are served.
TEST(ServerCreate, RefusesStreamedRoutesThatCannotWait) {
  struct Case {
    const char* name;
    bool mayBlock;
    bool pool;
  };
  // Each case breaks one of the two conditions and keeps the other, so neither can hide behind the
  // other. The message is the same for both.
  for (const Case& c : {Case{"not blocking", false, true}, Case{"without a pool", true, false}}) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    if (c.pool) o.pool = std::make_shared<WorkPool>(WorkPool::Options{.threads = 1, .queue = 1});
    // Adding the operation succeeds; the conflict is found when the server is created, where the
    // pool is known.
    ASSERT_TRUE(o.operations.add({RouteInfo{"POST", "/uploads", "uploadThing", Access::Admin, c.mayBlock, {}, 1024, true},
                                  {.request = "Upload"},
                                  [](Request&) { return Response{}; }}));
    auto s = Server::create(std::move(o));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "register operation \"uploadThing\": a route that streams its body must block and needs the server's pool");
  }
}

// The document's route is the server's own: an operation may not take it.
TEST(ServerCreate, RefusesOperationsOnTheDocumentsRoute) {
  // The first takes the document's path under another id, the second takes its id on another path.
  // Either one alone is enough to be refused.
  for (RouteInfo route : {RouteInfo{"GET", "/docs/openapi.json", "myDocument", Access::Public},
                          RouteInfo{"GET", "/docs", "serveOpenAPI", Access::Public}}) {
    ServerOptions o;
    ASSERT_TRUE(o.operations.add({route, {}, [](Request&) { return Response{}; }}));
    auto s = Server::create(std::move(o));
    ASSERT_FALSE(s.has_value()) << route.operationId;
    EXPECT_EQ(s.error().message(),
              fmt::format("register operation \"{}\": the API document's route is built in", route.operationId));
  }
}

}  // namespace
}  // namespace kiln::api
