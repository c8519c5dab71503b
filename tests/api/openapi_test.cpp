#include "api/openapi.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "api/server.h"

namespace kiln::api {
namespace {

using nlohmann::json;

class OpenAPI : public ::testing::Test {
 protected:
  void SetUp() override { doc_ = json::parse(openAPIDocument()); }

  // "METHOD /api/path" -> operation.
  std::map<std::string, json> operations() const {
    std::map<std::string, json> out;
    for (const auto& [path, item] : doc_["paths"].items())
      for (const auto& [method, op] : item.items()) {
        std::string m = method;
        for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out[m + " " + path] = op;
      }
    return out;
  }

  json doc_;
};

TEST_F(OpenAPI, OperationsMatchTheRoutesOneToOne) {
  auto ops = operations();
  EXPECT_EQ(ops.size(), 87u);
  std::set<std::string> fromRouter, fromDoc, ids;
  for (const auto& r : routeTable()) {
    if (r.operationId == "serveOpenAPI") continue;
    std::string key = std::string(r.method) + " /api" + std::string(r.path);
    fromRouter.insert(key);
    ASSERT_TRUE(ops.count(key)) << key;
    EXPECT_EQ(ops[key]["operationId"], r.operationId) << key;
    EXPECT_EQ(ops[key]["summary"], r.operationId) << key;
  }
  for (const auto& [key, op] : ops) {
    fromDoc.insert(key);
    EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << key;
  }
  EXPECT_EQ(fromRouter, fromDoc);

  // The server's assembled router answers exactly those routes plus the
  // document's own.
  auto server = Server::create({});
  ASSERT_TRUE(server.has_value());
  std::set<std::string> served;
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
  EXPECT_GT(doc_["x-kiln"]["instructions"].get<std::string>().size(), 200u);
  const auto& scheme = doc_["components"]["securitySchemes"]["BearerAuth"];
  EXPECT_EQ(scheme["type"], "apiKey");
  EXPECT_EQ(scheme["in"], "header");
  EXPECT_EQ(scheme["name"], "Authorization");
}

TEST_F(OpenAPI, KilnExtensionsOnEveryOperation) {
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
      EXPECT_EQ(x["wait"], json::parse(R"({"operationId":"waitJob","parameter":"id","idField":"id"})")) << key;
      EXPECT_TRUE(op["responses"].contains("202")) << key;
    }
    // Every path parameter is declared.
    size_t declared = 0;
    for (const auto& p : op.value("parameters", json::array())) declared += p["in"] == "path";
    EXPECT_EQ(declared, static_cast<size_t>(std::count(key.begin(), key.end(), '{'))) << key;
  }
  EXPECT_EQ(waits, 35);
  auto ops = operations();
  EXPECT_EQ(ops["GET /api/jobs/{id}/wait"]["x-kiln"]["stream"],
            json::parse(R"({"event":"done","stateField":"state","failureValue":"failed"})"));
  EXPECT_EQ(ops["POST /api/media/iso"]["x-kiln"]["upload"],
            json::parse(R"({"field":"file","extensions":[".iso"],"maxBytes":10737418240})"));
  EXPECT_EQ(ops["POST /api/media/image"]["x-kiln"]["upload"],
            json::parse(R"({"field":"file","extensions":[".qcow2",".img"],"maxBytes":68719476736})"));
}

TEST_F(OpenAPI, EveryReferenceResolves) {
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      if (j.contains("$ref")) {
        std::string ref = j["$ref"];
        ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
        EXPECT_TRUE(doc_["components"]["schemas"].contains(ref.substr(21))) << ref;
      }
      for (const auto& [_, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(doc_);
}

}  // namespace
}  // namespace kiln::api
