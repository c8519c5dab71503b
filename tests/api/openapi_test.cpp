/*
 * Holds the API document to the server's behaviour and to its own rules. Each test starts from a
 * freshly parsed document, mostly flattened into a map keyed "METHOD /api/path", and compares it
 * with the route table, the account checks or a server built in the test. Routes carry no "/api"
 * prefix while document paths do, so the tests add it before looking a route up. Schema tests
 * share one recursive walk that follows references and remembers the nodes it has seen. Several
 * tests also pin exact totals, which have to change together with the routes.
 */
#include "api/openapi.h"
#include "core/work_pool.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "api/server.h"
#include "auth/accounts.h"
#include "auth/password.h"
#include "auth/validate.h"
#include "core/text.h"
#include "support/openapi_check.h"

namespace kiln::api {
namespace {

using nlohmann::json;

// The const helpers read the document through the const subscript, which requires the key to
// exist, whereas at() throws when it is missing. A helper that may meet an absent key has to test
// for it first, as resolve and walkSchemas do.
class OpenAPI : public ::testing::Test {
 protected:
  void SetUp() override { doc_ = json::parse(test::OpenAPICheck::daemonDocument()); }

  // "METHOD /api/path" -> operation.
  std::map<std::string, json> operations() const {
    // Each key below a path is taken for a method, so a path item may hold nothing but operations.
    // Parameters shared at path level would show up as an extra operation. The entries are copies,
    // so changing the returned map leaves the document alone.
    std::map<std::string, json> out;
    for (const auto& [path, item] : doc_["paths"].items())
      for (const auto& [method, op] : item.items()) {
        std::string m = method;
        // toupper is defined for unsigned char values and EOF, hence the cast. "get" under
        // "/api/vms" ends up as "GET /api/vms".
        for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out[m + " " + path] = op;
      }
    return out;
  }

  // A schema with its "$ref" followed.
  const json& resolve(const json& schema) const {
    // One reference is followed, not a chain of them. Dropping the "#" turns
    // "#/components/schemas/Job" into a JSON pointer, and at() throws if nothing is there. The
    // result refers into the document and is no copy, which walkSchemas depends on to recognise a
    // component it has met before.
    if (!schema.contains("$ref")) return schema;
    return doc_.at(json::json_pointer(schema["$ref"].get<std::string>().substr(1)));
  }

  // Calls `visit` on every schema reachable from `schema` (through
  // references, properties, items and alternatives), each once.
  void walkSchemas(const json& schema, const std::function<void(const json&, const std::string&)>& visit,
                   const std::string& where, std::set<const json*>& seen) const {
    const json& s = resolve(schema);
    // Nodes are recognised by address, which ends the recursion on schemas that refer back to
    // themselves. A component reached along two ways is reported under the first one. The
    // addresses stay meaningful only while the schema passed in is alive and unmoved, so a caller
    // must not reuse the set after its JSON is gone.
    if (!seen.insert(&s).second) return;
    visit(s, where);
    if (s.contains("properties"))
      for (const auto& [key, sub] : s["properties"].items()) walkSchemas(sub, visit, where + "." + key, seen);
    // The location grows as the walk descends: a property adds ".key", array items add "[]" and an
    // alternative adds "|". The items of a "tags" property in a request body would be reported as
    // "body.tags[]".
    if (s.contains("items")) walkSchemas(s["items"], visit, where + "[]", seen);
    for (const char* alt : {"allOf", "anyOf", "oneOf"})
      if (s.contains(alt))
        for (const auto& sub : s[alt]) walkSchemas(sub, visit, where + "|", seen);
  }

  static bool isObject(const json& schema) {
    // A type may be a single string or a list such as ["object","null"], and both count as
    // objects. A schema without a type yields null and counts as neither. The reference keeps the
    // temporary returned by value() alive until the function ends.
    const json& type = schema.value("type", json());
    return type == "object" || (type.is_array() && std::ranges::find(type, json("object")) != type.end());
  }

  // The schema of a property of a component schema.
  const json& property(const std::string& component, const std::string& key) const {
    return doc_["components"]["schemas"][component]["properties"][key];
  }

  // Test bodies see this as non-const, so subscripting a missing object key inserts null there. An
  // absent title therefore fails its comparison as null.
  json doc_;
};

TEST_F(OpenAPI, OperationsMatchTheRoutesOneToOne) {
  auto ops = operations();
  // An exact total: adding or removing an operation means changing this number as well as the
  // route table.
  EXPECT_EQ(ops.size(), 89u);
  std::set<std::string> fromRouter, fromDoc, ids;
  for (const auto& op : test::OpenAPICheck::daemonOperations().list()) {
    const RouteInfo& r = op.route;
    std::string key = std::string(r.method) + " /api" + std::string(r.path);
    fromRouter.insert(key);
    // This has to stop the test, because the subscripts below would insert an empty entry for a
    // missing key. That entry would then reach fromDoc and make the final comparison of the two
    // sets hide the gap.
    ASSERT_TRUE(ops.count(key)) << key;
    EXPECT_EQ(ops[key]["operationId"], r.operationId) << key;
    EXPECT_EQ(ops[key]["summary"], r.operationId) << key;
  }
  for (const auto& [key, op] : ops) {
    fromDoc.insert(key);
    // insert reports false for an id already present, so two operations that share an operationId
    // fail here.
    EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << key;
  }
  EXPECT_EQ(fromRouter, fromDoc);

  // The server's assembled router answers exactly those routes plus the
  // document's own.
  ServerOptions options;
  options.operations = test::OpenAPICheck::daemonOperations();
  // Upload routes read their bodies on the pool, as the daemon's do.
  options.pool = std::make_shared<WorkPool>(WorkPool::Options{.threads = 1, .queue = 1});
  auto server = Server::create(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::set<std::string> served;
  // The document's own route is left out since it does not describe itself. The remaining
  // endpoints must be distinct and must equal the document's keys, so a route that the server adds
  // or drops while assembling its router is noticed too.
  for (const auto& e : (*server)->endpoints())
    if (e != "GET /api/docs/openapi.json") {
      EXPECT_TRUE(served.insert(e).second) << e;
    }
  EXPECT_EQ(served, fromDoc);
}

TEST_F(OpenAPI, DocumentHeader) {
  EXPECT_EQ(doc_["openapi"], "3.1.0");
  EXPECT_EQ(doc_["info"]["title"], "Kiln API");
  EXPECT_EQ(doc_["info"]["version"], "1.0");
  EXPECT_EQ(doc_["servers"], json::parse(R"([{"url":"/"}])"));
  EXPECT_EQ(doc_["x-kiln"]["version"], 1);
  // This looks at the length alone; CredentialAnswers checks some of the wording.
  EXPECT_GT(doc_["x-kiln"]["instructions"].get<std::string>().size(), 200u);
  const auto& scheme = doc_["components"]["securitySchemes"]["BearerAuth"];
  EXPECT_EQ(scheme["type"], "apiKey");
  EXPECT_EQ(scheme["in"], "header");
  EXPECT_EQ(scheme["name"], "Authorization");
}

TEST_F(OpenAPI, KilnExtensionsOnEveryOperation) {
  // One set settles three things for these operations: they are not exposed, their transport is
  // "unsupported", and they carry an explicitly empty security list. In OpenAPI an empty list
  // lifts the general requirement, while a missing one inherits it.
  const std::set<std::string> unsupported = {"handleLogin", "consoleVM", "displayVM", "hostConsole",
                                             "streamJobs", "streamEvents"};
  std::set<std::string> tags = {"vms", "host", "templates", "media", "networks", "jobs", "catalog", "login",
                                "api-keys", "ssh-keys", "disks", "tls", "events", "images", "interfaces", "usb"};
  int waits = 0;
  for (const auto& [key, op] : operations()) {
    std::string id = op["operationId"];
    const auto& x = op["x-kiln"];
    ASSERT_TRUE(x.is_object()) << key;
    std::string transport = x["transport"];
    bool get = key.starts_with("GET ");
    EXPECT_EQ(x["readOnly"], get) << key;
    // updateTLS is the exception to the set: it is withheld as well, but its transport is still
    // expected to be "json" and it still needs a token.
    EXPECT_EQ(x["expose"], !unsupported.count(id) && id != "updateTLS") << key;
    std::string want = unsupported.count(id) ? "unsupported"
                       : id == "waitJob"     ? "sse"
                       : id == "uploadISO" || id == "uploadImage" ? "multipart"
                       : id == "previewVM"   ? "image"
                                             : "json";
    EXPECT_EQ(transport, want) << key;
    // Login and the WebSocket routes need no bearer token.
    EXPECT_EQ(op.contains("security") && op["security"].empty(), unsupported.count(id) == 1) << key;
    ASSERT_EQ(op["tags"].size(), 1u) << key;
    EXPECT_TRUE(tags.count(op["tags"][0])) << key << " " << op["tags"][0];
    EXPECT_FALSE(op["description"].get<std::string>().empty()) << key;
    if (x.contains("wait")) {
      ++waits;
      // Waiting is described the same way wherever it appears, and it goes with a documented 202.
      // The number of such operations is pinned after the loop.
      EXPECT_EQ(x["wait"], json::parse(R"({"operationId":"waitJob","parameter":"id","idField":"id"})")) << key;
      EXPECT_TRUE(op["responses"].contains("202")) << key;
    }
    // Every path parameter is declared.
    size_t declared = 0;
    // The boolean adds 0 or 1 per parameter. "GET /api/jobs/{id}/wait" contains one brace, so
    // exactly one parameter with "in" set to "path" is expected. Parameters are read from the
    // operation itself.
    for (const auto& p : op.value("parameters", json::array())) declared += p["in"] == "path";
    EXPECT_EQ(declared, static_cast<size_t>(std::count(key.begin(), key.end(), '{'))) << key;
  }
  EXPECT_EQ(waits, 36);
  auto ops = operations();
  EXPECT_EQ(ops["GET /api/jobs/{id}/wait"]["x-kiln"]["stream"],
            json::parse(R"({"event":"done","stateField":"state","failureValue":"failed"})"));
  // The limit is 10 * 2^30 bytes for an ISO and, below, 64 * 2^30 bytes for a disk image.
  EXPECT_EQ(ops["POST /api/media/iso"]["x-kiln"]["upload"],
            json::parse(R"({"field":"file","extensions":[".iso"],"maxBytes":10737418240})"));
  EXPECT_EQ(ops["POST /api/media/image"]["x-kiln"]["upload"],
            json::parse(R"({"field":"file","extensions":[".qcow2",".img"],"maxBytes":68719476736})"));
}

TEST_F(OpenAPI, EveryReferenceResolves) {
  // A std::function lets the lambda call itself by name. A failed ASSERT inside leaves just the
  // current call, so the rest of the document is still walked.
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      if (j.contains("$ref")) {
        std::string ref = j["$ref"];
        ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
        // "#/components/schemas/" is 21 characters long, so the rest is the bare schema name. The
        // prefix is asserted first, because substr would cut a different reference at the wrong
        // place.
        EXPECT_TRUE(doc_["components"]["schemas"].contains(ref.substr(21))) << ref;
      }
      for (const auto& [_, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(doc_);
}

// The server refuses keys it does not know in every body it reads, so every
// object a request may carry is closed in the document too.
TEST_F(OpenAPI, EveryRequestSchemaIsClosed) {
  // Counts the objects examined, so that the test cannot pass by walking nothing, for instance
  // after the layout of request bodies has changed.
  int checked = 0;
  for (const auto& [key, op] : operations()) {
    if (!op.contains("requestBody")) continue;
    for (const auto& [media, item] : op["requestBody"]["content"].items()) {
      // A new set for each body makes a component shared by two operations get checked and
      // reported under both.
      std::set<const json*> seen;
      walkSchemas(item["schema"], [&](const json& s, const std::string& where) {
        if (!isObject(s)) return;
        ++checked;
        // JSON Schema allows further keys when additionalProperties is absent, so the fallback is
        // true and an object that says nothing fails.
        EXPECT_EQ(s.value("additionalProperties", json(true)), json(false)) << key << " " << where;
      }, "body", seen);
    }
  }
  EXPECT_GT(checked, 30);
}

// What the daemon answers is a closed set of keys on every built operation,
// so a new or misspelt key fails the daemon tests' validation.
TEST_F(OpenAPI, BuiltOperationsAnswerClosedRecords) {
  int checked = 0;
  for (const auto& [key, op] : operations()) {
    // A documented 501 marks an operation without a handler, whose success answers are not held to
    // this rule yet.
    if (op["responses"].contains("501")) continue;
    for (const auto& [status, response] : op["responses"].items()) {
      // value() returns a new object and items() merely refers to it, so the object needs a name
      // that outlives the loop. The events below are held for the same reason.
      const json content = response.value("content", json::object());
      for (const auto& [media, item] : content.items()) {
        // A media type may describe its body by a schema, by one schema per event, or by both, so
        // all are gathered first. An absent schema becomes an empty object, which isObject skips.
        // The vector is complete before the walk begins, so the addresses kept in the set stay
        // valid.
        std::vector<json> schemas = {item.value("schema", json::object())};
        const json events = item.value("x-kiln-events", json::object());
        for (const auto& [event, spec] : events.items()) schemas.push_back(spec["schema"]);
        for (const auto& schema : schemas) {
          std::set<const json*> seen;
          walkSchemas(schema, [&](const json& s, const std::string& where) {
            if (!isObject(s)) return;
            ++checked;
            EXPECT_EQ(s.value("additionalProperties", json(true)), json(false)) << key << " " << status << where;
          }, "", seen);
        }
      }
    }
  }
  EXPECT_GT(checked, 50);
}

// The error answers every operation shares, derived from what the server's
// middleware and transport do: each is {"error": text}, and there is no
// catch-all "default" that would let an undocumented status pass.
TEST_F(OpenAPI, ErrorAnswersFollowTheServersRules) {
  auto ops = operations();
  for (const auto& op : test::OpenAPICheck::daemonOperations().list()) {
    const RouteInfo& r = op.route;
    std::string key = std::string(r.method) + " /api" + std::string(r.path);
    // Had the route no entry, the subscript would insert null, and the checks for 400, 500 and 503
    // below would fail for it.
    const json& responses = ops[key]["responses"];
    auto documents = [&](const char* status) { return responses.contains(status); };
    EXPECT_FALSE(documents("default")) << key;
    for (const char* status : {"400", "500", "503"}) EXPECT_TRUE(documents(status)) << key << " " << status;
    // These two access levels are the ones that imply a 401. handleLogin is neither, but it
    // answers 401 for wrong credentials and is therefore named separately.
    bool authenticated = r.access == Access::User || r.access == Access::Admin;
    // The comparisons work in both directions: a status that is documented without cause fails
    // just as a missing one does.
    EXPECT_EQ(documents("401"), authenticated || r.operationId == "handleLogin") << key;
    EXPECT_EQ(documents("403"), r.access == Access::Admin || r.access == Access::WebSocket) << key;
    EXPECT_EQ(documents("413"), ops[key].contains("requestBody")) << key;
    EXPECT_EQ(documents("426"), r.access == Access::WebSocket) << key;
    // Password checks are limited: signing in and changing a password.
    EXPECT_EQ(documents("429"), r.operationId == "handleLogin" || r.operationId == "changePassword") << key;
    for (const auto& [status, response] : responses.items()) {
      // A range the preview cannot satisfy is answered without a body.
      if (std::stoi(status) < 400 || (status == "416" && r.operationId == "previewVM")) continue;
      // The whole content object is compared, so a second media type or an inline copy of the
      // error schema fails too.
      EXPECT_EQ(response["content"], json::parse(R"({"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}})"))
          << key << " " << status;
      EXPECT_FALSE(response["description"].get<std::string>().empty()) << key << " " << status;
    }
  }
  // These shared answers cover requests that match no operation, such as an unknown path or a
  // wrong method, so they cannot be listed under one.
  const json& shared = doc_["components"]["responses"];
  EXPECT_EQ(shared["MethodNotAllowed"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ErrorResponse");
  EXPECT_TRUE(shared["MethodNotAllowed"]["headers"].contains("Allow"));
  EXPECT_EQ(shared["RouteNotFound"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ErrorResponse");
  EXPECT_EQ(doc_["components"]["schemas"]["ErrorResponse"]["required"], json({"error"}));
}

// An operation the server has no handler for answers 501, and the document
// the server serves says so: a module that registers a handler changes the
// document without touching it.
TEST_F(OpenAPI, TheServedDocumentFollowsTheRegisteredHandlers) {
  // The 501 answer and the sentence in the description are two signs of the same state. Both are
  // read and must agree before the result is used, and at() throws if the path or method has
  // vanished.
  auto answers501 = [](const json& doc, const std::string& path, const std::string& method) {
    const json& op = doc.at("paths").at(path).at(method);
    bool documented = op["responses"].contains("501");
    bool described = op["description"].get<std::string>().find("Not implemented yet") != std::string::npos;
    EXPECT_EQ(documented, described) << path;
    return documented;
  };
  struct Case {
    std::set<std::string> handled;
    bool vmsBuilt, networksBuilt;
  };
  // Each row adds a handler to the previous one, and the second shows that building one operation
  // leaves the other marked as not implemented.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"listVMs"}, true, false},
      {{"listVMs", "listNetworks"}, true, true},
  };
  for (const auto& tc : cases) {
    ServerOptions o;
    std::map<std::string, Handler, std::less<>> handlers;
    // The stub is never called, as the one request made asks for the document. Registering it
    // under the operation's id is what counts.
    for (const auto& id : tc.handled) handlers[id] = [](Request&) { return Response{}; };
    o.operations = test::OpenAPICheck::daemonOperationsWith(handlers);
    auto server = Server::create(std::move(o));
    ASSERT_TRUE(server);
    Request req;
    req.method = "GET";
    // The request has no query, so target and path are the same. It goes straight to handle(),
    // with no socket in between.
    req.target = req.path = "/api/docs/openapi.json";
    req.headers = {{"Host", "kiln.test"}};
    Response res = (*server)->handle(req);
    ASSERT_EQ(res.status, 200);
    json doc = json::parse(res.body);
    // An operation counts as built when its 501 is absent. The number of handlers tells the rows
    // apart in a failure.
    EXPECT_EQ(!answers501(doc, "/api/vms", "get"), tc.vmsBuilt) << tc.handled.size();
    EXPECT_EQ(!answers501(doc, "/api/networks", "get"), tc.networksBuilt) << tc.handled.size();
  }
}

// The request constraints are the server's own: the SSH key pattern and
// length and the blank-name rule agree with the account checks on every
// case, and the password lengths are the account rules'.
TEST_F(OpenAPI, RequestConstraintsAreTheServers) {
  const json& publicKey = property("CreateSSHKeyRequest", "public_key");
  // The pattern is applied with regex_search, because a JSON Schema pattern may match anywhere in
  // the text unless it is anchored.
  const std::regex keyPattern(publicKey["pattern"].get<std::string>());
  const size_t keyLength = publicKey["maxLength"];
  EXPECT_EQ(keyLength, auth::kMaxSSHPublicKeyLength);
  // A key of `n` characters ending in `tail`.
  auto sized = [](size_t n, const std::string& tail) {
    // "ssh-rsa AAAA" has 12 characters, and the filler makes up what it and the tail leave of n.
    // The tail is measured in characters: " é" counts as 2 although it takes 3 bytes, so that key
    // has exactly n characters but n + 1 bytes. n must be at least 12 plus the tail, or the
    // unsigned subtraction wraps.
    return "ssh-rsa AAAA" + std::string(n - 12 - utf8Length(tail), 'B') + tail;
  };
  // No verdict is written beside the keys, since what matters is that both sides agree. The NUL
  // case passes its length, 20 visible characters plus the NUL, because a plain literal would end
  // before it. The last key exceeds the limit just by its final newline, so the account check must
  // refuse it too, even though trimming would make it fit.
  const std::string keys[] = {
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA me@host",
      "  ssh-rsa AAAAB3Nza==  \n",
      "ecdsa-sha2-nistp256 AAAAE2Vj",
      "sk-ssh-ed25519@openssh.com AAAAGnNr comment with spaces",
      "ssh-ed25519 AAAA\tcomment",
      "\v\f ssh-ed25519 AAAA c\r\n",
      "ssh-ed25519 AAAA Zoë's laptop – 2024",
      "ssh-ed25519 AAAA a\tb  ",
      "ssh-ed25519",
      "ssh- AAAA",
      "rsa AAAAB3Nz",
      "ssh-ed25519 AAAA==== x",
      "ssh-ed25519 AAAA x\ny",
      "ssh-ed25519 AAAA x\ry",
      "ssh-ed25519 AAAA x\vy",
      "ssh-ed25519 AAAA bell\x07",
      "ssh-ed25519 AAAA del\x7f",
      std::string("ssh-ed25519 AAAA nul\0", 21),
      "ssh-ed25519\nAAAA",
      "ssh-ed25519\vAAAA",
      "ssh-ed25519 AAAA\vcomment",
      "ssh-édition AAAA",
      "ssh-ed25519 !!!!",
      "ssh-ed25519 AAAAx=y",
      "\xc2\xa0ssh-ed25519 AAAA",  // a no-break space is no white space the server drops
      "",
      sized(keyLength, " é"),
      sized(keyLength + 1, ""),
      sized(keyLength + 1, "\n"),
  };
  for (const std::string& key : keys) {
    bool documented = std::regex_search(key, keyPattern) && utf8Length(key) <= keyLength;
    // Long keys are cut to 80 bytes to keep the failure readable.
    EXPECT_EQ(documented, auth::CheckSSHPublicKey(key).has_value()) << quote(key.substr(0, 80));
  }
  for (const char* component : {"CreateSSHKeyRequest", "CreateAPIKeyRequest"}) {
    const std::regex namePattern(property(component, "name")["pattern"].get<std::string>());
    const size_t minLength = property(component, "name")["minLength"];
    const size_t maxLength = property(component, "name")["maxLength"];
    // These names are plain ASCII, so size() equals the number of characters that minLength and
    // maxLength count. As with the keys, the test asks for agreement and not for a fixed verdict.
    for (std::string name : {std::string("laptop"), std::string(" ci "), std::string(), std::string("   "),
                             std::string("\t\n"), std::string(64, 'n'), std::string(65, 'n')}) {
      bool documented =
          std::regex_search(name, namePattern) && name.size() >= minLength && name.size() <= maxLength;
      EXPECT_EQ(documented, auth::RequireName(name).has_value()) << component << " " << quote(name);
    }
  }
  const json& password = property("ChangePasswordRequest", "new_password");
  EXPECT_EQ(password["minLength"], auth::kMinPasswordLength);
  EXPECT_EQ(password["maxLength"], auth::kMaxPasswordBytes);
}

// What the account routes answer: a new token for a password change; 401
// is the credential presented, which for changePassword includes the
// current password (and the session stays valid).
TEST_F(OpenAPI, CredentialAnswers) {
  auto ops = operations();
  const json& change = ops["PATCH /api/me/password"]["responses"];
  EXPECT_EQ(change["200"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/LoginResponse");
  // The descriptions are prose, yet these phrases are part of what is promised to callers.
  // Rewording them in the document means changing them here.
  std::string unauthorized = change["401"]["description"];
  EXPECT_NE(unauthorized.find("current_password"), std::string::npos) << unauthorized;
  EXPECT_NE(unauthorized.find("session stays valid"), std::string::npos) << unauthorized;
  std::string login = ops["POST /api/login"]["responses"]["401"]["description"];
  EXPECT_NE(login.find("password is wrong"), std::string::npos) << login;
  std::string instructions = doc_["x-kiln"]["instructions"];
  EXPECT_NE(instructions.find("401 means that the credential presented was not accepted"), std::string::npos);
  EXPECT_NE(instructions.find("current_password"), std::string::npos);
  EXPECT_TRUE(ops["POST /api/login"]["responses"]["429"]["headers"].contains("Retry-After"));
}

// The wait stream is server-sent events whose data lines are jobs, and a
// catalog image lists its provisioning capabilities.
TEST_F(OpenAPI, StreamAndCatalogShapes) {
  auto ops = operations();
  const json& content = ops["GET /api/jobs/{id}/wait"]["responses"]["200"]["content"];
  // The event stream must be the sole media type, so a plain JSON job is no valid answer for a
  // wait. The checker's tests refuse such an answer by its Content-Type.
  ASSERT_EQ(content.size(), 1u);
  ASSERT_TRUE(content.contains("text/event-stream"));
  const json& events = content["text/event-stream"]["x-kiln-events"];
  EXPECT_EQ(events.size(), 2u);
  for (const char* name : {"update", "done"})
    EXPECT_EQ(events[name]["schema"]["$ref"], "#/components/schemas/Job") << name;
  // The list form is what makes the checker refuse a catalog entry whose provisioning is a bare
  // string such as "cloud-init".
  const json& provisioning = property("CatalogImage", "provisioning");
  EXPECT_EQ(provisioning["type"], "array");
  EXPECT_EQ(provisioning["items"]["$ref"], "#/components/schemas/GuestCapability");
}

}  // namespace
}  // namespace kiln::api
