/*
 * Turns an OpenAPI document into a lookup table and judges HTTP answers against it. Loading walks
 * the paths once, giving each operation a slot, a route and compiled response schemas. A check
 * then routes the request to a slot, picks a response object and validates the body. The two
 * halves meet in the JSON pointer strings that key the schemas: both must resolve references and
 * escape names in the same way, or a lookup finds nothing. The daemon's own operations, document
 * and checker are built on first use and shared for the rest of the process.
 */
#include "support/openapi_check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "api/openapi.h"
#include "api/router.h"
#include "cli/serve.h"
#include "modules/builtin.h"
#include "core/text.h"

namespace kiln::test {

namespace {

using nlohmann::json;

// Sits beside "schema" in a media type object; its value maps each event name to an object whose
// "schema" describes that event's data.
constexpr std::string_view kEventsKey = "x-kiln-events";

// One step of a JSON pointer: "~" and "/" escaped.
std::string pointerToken(std::string_view key) {
  // One pass over the characters, so an escape is not escaped again: "/api/a~b" becomes
  // "~1api~1a~0b".
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// The media type of a Content-Type value: its parameters dropped, lower
// case.
std::string mediaType(std::string_view contentType) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  std::string out(trimSpace(contentType.substr(0, contentType.find(';'))));
  // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
  // EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The validator's findings as one line each: where, then what.
std::string describe(const valijson::ValidationResults& results) {
  std::string out;
  for (const auto& e : results) {
    std::string where;
    for (const auto& step : e.context) where += step;
    out += fmt::format("\n  {}: {}", where, e.description);
  }
  return out;
}

// One server-sent event: its name ("message" when it names none) and its
// data lines joined by line feeds.
struct Event {
  std::string name = "message";
  std::string data;
  // Tells an event with an empty "data:" line from one with no data line at all; `data` is empty
  // in both cases.
  bool hasData = false;
};

// The events of a stream body. Comment lines (":") are skipped; with
// `complete`, text after the last empty line is an unterminated event and
// fails, otherwise (a cut stream) it is ignored.
Result<std::vector<Event>> parseEvents(std::string_view body, bool complete) {
  std::vector<Event> events;
  Event current;
  // True from the first line after an empty one, comments included, until the next empty line.
  bool open = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    // Without a line feed the rest is a partial line. In a cut stream it is dropped together with
    // the event being collected, since only an empty line adds an event to the result.
    if (eol == std::string_view::npos) {
      if (complete) return fail("the stream ends inside a line");
      break;
    }
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    // Lines may end in CRLF as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // A block without data, such as a lone ": ping" comment, gives no event but still resets the
      // state.
      if (open && current.hasData) events.push_back(std::move(current));
      current = Event{};
      open = false;
      continue;
    }
    // Set before the comment test, so a complete stream must also end a trailing comment with an
    // empty line.
    open = true;
    if (line.front() == ':') continue;
    // A line without a colon is a field name with an empty value: "data" alone counts as an empty
    // data line.
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one space belongs to the separator: "data:  x" yields " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      current.name = std::string(value);
    } else if (field == "data") {
      // The test is on hasData, not on the text, so two empty data lines give "\n" rather than
      // nothing.
      if (current.hasData) current.data += '\n';
      current.data += value;
      current.hasData = true;
    } else if (field != "id" && field != "retry") {
      return failf("unknown event stream field {}", quote(field));
    }
  }
  if (open && complete) return fail("the stream ends inside an event (no empty line after it)");
  return events;
}

}  // namespace

// Filled by load and only read afterwards. Operations, routes and schemas all refer back to `doc`,
// by pointer strings or by slot number.
struct OpenAPICheck::Impl {
  struct Operation {
    std::string method;  // upper case
    std::string id;
    std::string pointer;  // of the operation object
  };

  json doc;
  // Append only: a route's handler answers the index of its operation here, so reordering or
  // removing entries would misdirect find.
  std::vector<Operation> operations;
  // Compiled schemas by the JSON pointer of their node.
  std::map<std::string, std::unique_ptr<valijson::Schema>, std::less<>> schemas;

  // Compiles the schema at `pointer`: the document is the root, so that
  // its "#/components/..." references resolve as they are written.
  void compile(json& root, const std::string& pointer) {
    // A shared response is reached from many operations but compiled once, under its own pointer.
    if (schemas.count(pointer)) return;
    // `root` is a working copy of the document whose top-level "$ref" is overwritten for each
    // schema. The parser so starts at the wanted node with the whole document in reach, and `doc`
    // stays as it was loaded.
    root["$ref"] = "#" + pointer;
    auto schema = std::make_unique<valijson::Schema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(root);
    parser.populateSchema(adapter, *schema);
    schemas.emplace(pointer, std::move(schema));
  }

  // The response object at `pointer`, following a "$ref" to
  // components/responses; its pointer after resolution.
  std::string resolveResponse(std::string pointer) const {
    // at() throws when nothing is at the pointer; during load that becomes a failed Result.
    const json& node = doc.at(json::json_pointer(pointer));
    if (node.contains("$ref")) {
      std::string ref = node["$ref"];
      // Dropping the '#' turns "#/components/responses/Busy" into the pointer
      // "/components/responses/Busy". One reference is followed, not a chain.
      if (ref.starts_with("#")) return ref.substr(1);
    }
    return pointer;
  }

  // Every schema of a response object: those of its media types and of the
  // events of an event stream.
  void compileResponse(json& root, const std::string& responsePointer) {
    // Schemas are keyed below the resolved pointer, not the operation's own, and check resolves
    // before it builds its key for the same reason.
    std::string at = resolveResponse(responsePointer);
    const json& response = doc.at(json::json_pointer(at));
    if (!response.contains("content")) return;
    for (const auto& [media, item] : response["content"].items()) {
      std::string mediaPointer = at + "/content/" + pointerToken(media);
      if (item.contains("schema")) compile(root, mediaPointer + "/schema");
      if (item.contains(kEventsKey)) {
        for (const auto& [event, spec] : item[std::string(kEventsKey)].items())
          compile(root, mediaPointer + "/" + std::string(kEventsKey) + "/" + pointerToken(event) + "/schema");
      }
    }
  }

  // The operation of a request, found by the server's own router over the
  // document's path templates (literal segments win over parameters); each
  // route's handler answers its operation's index. `pathKnown` tells
  // whether some operation has the path with another method.
  api::Router router;

  const Operation* find(std::string_view method, std::string_view path, bool& pathKnown) const {
    auto match = router.match(method, path);
    pathKnown = !match.allowed.empty();
    if (!match.handler) return nullptr;
    api::Request req;
    // The handler's status is not an HTTP status but the slot number load captured: the third
    // operation added answers 2. An empty request is enough, as the handler ignores it.
    return &operations.at(static_cast<size_t>((*match.handler)(req).status));
  }

  Status validate(const std::string& pointer, std::string_view text, std::string_view what) const {
    // With exceptions off, bad text gives a discarded value instead of a throw. Empty text is bad
    // too, so an empty body or event fails here.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return failf("{} is not JSON: {}", what, quote(text.substr(0, 200)));
    auto it = schemas.find(pointer);
    if (it == schemas.end()) return failf("no compiled schema at {}", pointer);
    // Strong types mean no conversion: the string "5" does not pass as an integer.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(value);
    bool ok = false;
    try {
      ok = validator.validate(*it->second, target, &results);
    } catch (const std::exception& e) {
      return failf("{} could not be validated: {}", what, e.what());
    }
    // Each finding from describe begins with its own line break, hence no space after the colon.
    if (!ok) return failf("{} does not match the schema at {}:{}\n  {}", what, pointer, describe(results), text.substr(0, 2000));
    return {};
  }
};

OpenAPICheck::OpenAPICheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete an incomplete type.
OpenAPICheck::~OpenAPICheck() = default;

Result<std::unique_ptr<OpenAPICheck>> OpenAPICheck::load(std::string_view document) {
  auto impl = std::make_unique<Impl>();
  impl->doc = json::parse(document, nullptr, false);
  if (impl->doc.is_discarded() || !impl->doc.is_object()) return fail("the document is not a JSON object");
  if (!impl->doc.contains("paths")) return fail("the document has no paths");
  // The copy that compile marks with "$ref"; it is needed only while loading.
  json root = impl->doc;
  try {
    for (const auto& [path, item] : impl->doc["paths"].items()) {
      for (const auto& [method, op] : item.items()) {
        // Path items may also hold members that are not operations, such as a "parameters" array;
        // these get no slot.
        if (!op.is_object() || !op.contains("responses")) continue;
        Impl::Operation o;
        o.method = method;
        for (auto& c : o.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Taken before the push_back below. Nothing in between skips the operation, so the index
        // is the slot it will fill.
        size_t index = impl->operations.size();
        impl->router.add(o.method, path, [index](api::Request&) { return api::Response{.status = static_cast<int>(index)}; });
        o.id = op.value("operationId", o.method + " " + path);
        // Uses the key as the document spells it ("get"), not the upper-case o.method, because
        // JSON pointers are case sensitive.
        o.pointer = "/paths/" + pointerToken(path) + "/" + pointerToken(method);
        for (const auto& [status, _] : op["responses"].items())
          impl->compileResponse(root, o.pointer + "/responses/" + pointerToken(status));
        impl->operations.push_back(std::move(o));
      }
    }
    // check goes straight to shared responses when no operation matches, so they are compiled even
    // if no operation refers to them.
    if (impl->doc.contains("components") && impl->doc["components"].contains("responses")) {
      for (const auto& [name, _] : impl->doc["components"]["responses"].items())
        impl->compileResponse(root, "/components/responses/" + pointerToken(name));
    }
  } catch (const std::exception& e) {
    return failf("compile the document's schemas: {}", e.what());
  }
  return std::unique_ptr<OpenAPICheck>(new OpenAPICheck(std::move(impl)));
}

const api::Operations& OpenAPICheck::daemonOperations() {
  static const api::ResourceDeps none;
  // Built once. If the lambda throws, the static stays uninitialized and the next call tries
  // again.
  static const api::Operations ops = [] {
    auto made = cli::daemonOperations(none, modules::builtin());
    if (!made) throw std::runtime_error("the daemon's operations: " + made.error().message());
    return std::move(*made);
  }();
  return ops;
}

api::Operations OpenAPICheck::daemonOperationsWith(
    const std::map<std::string, api::Handler, std::less<>>& handlers) {
  const api::Operations& daemon = daemonOperations();
  for (const auto& [id, _] : handlers) EXPECT_NE(daemon.find(id), nullptr) << "no operation " << id;
  api::Operations out;
  // Copies each operation, so the shared table keeps its own handlers.
  for (api::Operation op : daemon.list()) {
    auto it = handlers.find(op.route.operationId);
    op.handler = it == handlers.end() ? api::Handler() : it->second;
    EXPECT_TRUE(out.add(std::move(op)));
  }
  for (const auto& [name, schema] : daemon.schemas()) EXPECT_TRUE(out.addSchema(name, schema));
  if (daemon.jobFollowUp()) {
    EXPECT_TRUE(out.setJobFollowUp(*daemon.jobFollowUp()));
  }
  return out;
}

const std::string& OpenAPICheck::daemonDocument() {
  static const std::string doc = api::openAPIDocument(daemonOperations());
  return doc;
}

const OpenAPICheck& OpenAPICheck::builtIn() {
  static const std::unique_ptr<OpenAPICheck> check = [] {
    auto loaded = load(daemonDocument());
    if (!loaded) throw std::runtime_error("the built-in API document: " + loaded.error().message());
    return std::move(*loaded);
  }();
  return *check;
}

std::optional<std::string> OpenAPICheck::operationFor(std::string_view method, std::string_view target) const {
  bool pathKnown = false;
  const auto* op = impl_->find(method, target.substr(0, target.find('?')), pathKnown);
  if (!op) return std::nullopt;
  return op->id;
}

std::vector<int> OpenAPICheck::documentedStatuses(std::string_view operationId) const {
  std::vector<int> out;
  for (const auto& op : impl_->operations) {
    if (op.id != operationId) continue;
    for (const auto& [status, _] : impl_->doc.at(json::json_pointer(op.pointer))["responses"].items())
      if (status != "default") out.push_back(std::stoi(status));
  }
  std::ranges::sort(out);
  return out;
}

Status OpenAPICheck::check(std::string_view method, std::string_view target, const Answer& answer) const {
  if (answer.status == 101) return {};
  std::string request = fmt::format("{} {}", method, target);
  std::string_view path = target.substr(0, target.find('?'));
  // The document describes the API; every other path is the web UI's.
  if (path != "/api" && !path.starts_with("/api/")) return {};
  // HEAD is answered as GET without the body.
  bool pathKnown = false;
  const auto* op = impl_->find(method, path, pathKnown);
  // The second find also overwrites pathKnown. HEAD on a path that has only POST still finds no
  // operation, but the path counts as known and 405 is expected.
  if (!op && method == "HEAD") op = impl_->find("GET", path, pathKnown);

  std::string responsePointer, who;
  if (op) {
    who = fmt::format("{} ({}) answered {}", request, op->id, answer.status);
    const json& responses = impl_->doc.at(json::json_pointer(op->pointer))["responses"];
    std::string status = std::to_string(answer.status);
    // An exact status wins over "default".
    if (responses.contains(status)) {
      responsePointer = op->pointer + "/responses/" + status;
    } else if (responses.contains("default")) {
      responsePointer = op->pointer + "/responses/default";
    } else {
      std::string documented;
      for (int s : documentedStatuses(op->id)) documented += (documented.empty() ? "" : ", ") + std::to_string(s);
      return failf("{}: status {} is not documented (documented: {}); body: {}", who, answer.status, documented,
                   quote(answer.body.substr(0, 500)));
    }
  } else {
    // No operation: a known path with another method, or no such path.
    std::string_view shared = pathKnown ? "MethodNotAllowed" : "RouteNotFound";
    // For example, DELETE on a path documented only for GET must answer 405 as MethodNotAllowed;
    // an unknown path under /api must answer 404 as RouteNotFound.
    int expected = pathKnown ? 405 : 404;
    who = fmt::format("{} (no operation) answered {}", request, answer.status);
    // value() returns a copy; binding it to a const reference keeps it alive to the end of the
    // block.
    const json& components = impl_->doc.value("components", json::object());
    if (answer.status != expected || !components.value("responses", json::object()).contains(shared))
      return failf("{}: the document has no operation for it (expected {} as components/responses/{})", who,
                   expected, shared);
    responsePointer = "/components/responses/" + std::string(shared);
  }

  responsePointer = impl_->resolveResponse(responsePointer);
  const json& response = impl_->doc.at(json::json_pointer(responsePointer));
  if (!response.contains("content") || response["content"].empty()) {
    // An unread body cannot be judged, so only one that was read and is not empty counts against
    // the answer.
    if (answer.bodyRead && !answer.body.empty())
      return failf("{}: the document gives this answer no body, but it has {} bytes: {}", who, answer.body.size(),
                   quote(answer.body.substr(0, 500)));
    return {};
  }
  std::string media = mediaType(answer.contentType);
  const json& content = response["content"];
  if (!content.contains(media)) {
    std::string documented;
    for (const auto& [m, _] : content.items()) documented += (documented.empty() ? "" : ", ") + m;
    return failf("{}: Content-Type {} is not documented (documented: {}); body: {}", who, quote(answer.contentType),
                 documented, quote(answer.body.substr(0, 500)));
  }
  // Placed after the media type test: a head-only answer still has its Content-Type checked.
  if (!answer.bodyRead || method == "HEAD") return {};
  const json& item = content[media];
  std::string mediaPointer = responsePointer + "/content/" + pointerToken(media);

  // Event schemas take precedence: a "schema" on the same media type is not applied to the stream
  // as a whole.
  if (item.contains(kEventsKey)) {
    auto events = parseEvents(answer.body, answer.complete);
    if (!events) return failf("{}: {}", who, events.error().message());
    const json& documented = item[std::string(kEventsKey)];
    for (size_t i = 0; i < events->size(); ++i) {
      const Event& e = (*events)[i];
      if (!documented.contains(e.name)) return failf("{}: event {} is not documented", who, quote(e.name));
      std::string what = fmt::format("{}: the data of event {} ({})", who, i + 1, quote(e.name));
      KILN_TRY(impl_->validate(mediaPointer + "/" + std::string(kEventsKey) + "/" + pointerToken(e.name) + "/schema",
                               e.data, what));
    }
    return {};
  }
  if (media == "application/json" || media.ends_with("+json")) {
    // JSON documented without a schema is accepted whatever it holds, without being parsed.
    if (!item.contains("schema")) return {};
    return impl_->validate(mediaPointer + "/schema", answer.body, who + ": the body");
  }
  // Other media (an image) are checked by type only; an empty body is not
  // one of them.
  if (answer.body.empty()) return failf("{}: the {} body is empty", who, media);
  return {};
}

}  // namespace kiln::test
