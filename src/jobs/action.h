// Job actions: every kind of lengthy operation is declared once, in an
// ActionTable, by the module that owns it: its name, label, payload type
// (how the payload is written, read back and checked), what it runs, which
// resource domains a finished job of it invalidates and whether its jobs
// are private. The job runner, the API's submission routes and the live
// streams all read the same table.
//
// A payload type P is a plain record with
//   static Result<P> fromFields(const Fields& fields);  // reads and checks
//   void toFields(Fields& fields) const;                 // writes its keys
// Its keys sit beside "id", "action" and "target" in the queued message;
// absent or null keys keep their defaults.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/registry.h"

namespace kiln::jobs {

class Submitter;
using Fields = nlohmann::ordered_json;

// What a finished action reports: its result (the target, or the ID of what
// it made) and whether it succeeded.
struct Outcome {
  std::string result;
  Status status;
};

// What a running action reaches besides its payload.
struct RunEnv {
  const Context& ctx;
  const std::string& target;
  Submitter& jobs;  // to queue follow-up jobs
};

// The payload of an action that takes none.
struct NoPayload {
  static Result<NoPayload> fromFields(const Fields&) { return NoPayload{}; }
  void toFields(Fields&) const {}
};

// An action with payload type P, as a module declares it.
template <typename P>
struct Action {
  std::string name;
  std::string label;  // empty: the name is shown
  bool isPrivate = false;
  // The resource domains a finished job of it tells live clients to
  // reload.
  std::vector<std::string> invalidates;
  std::function<Outcome(RunEnv&, const P&)> run;
};

// A decoded payload, its type erased.
struct AnyPayload {
  std::shared_ptr<const void> value;
  std::type_index type = typeid(void);

  template <typename T>
  static AnyPayload of(T v) {
    return {std::make_shared<const T>(std::move(v)), typeid(T)};
  }
  // The payload as a T, or nullptr when it is another type.
  template <typename T>
  const T* get() const {
    return type == typeid(T) ? static_cast<const T*>(value.get()) : nullptr;
  }
};

// An action as the table keeps it, its payload type erased.
struct ActionDef {
  std::string name;
  std::string label;
  bool isPrivate = false;
  std::vector<std::string> invalidates;
  std::type_index payloadType = typeid(void);
  std::function<Result<AnyPayload>(const Fields&)> decode;
  std::function<Outcome(RunEnv&, const AnyPayload&)> run;
};

// A request to run an action, ready for the queue: typed payloads become
// Requests through request(), so the table can check the type matches.
struct Request {
  std::string action;
  std::string target;
  Fields fields = Fields::object();
  std::type_index payloadType = typeid(void);
};

template <typename P>
Request request(std::string action, std::string target, const P& payload) {
  Request r{std::move(action), std::move(target), Fields::object(), typeid(P)};
  payload.toFields(r.fields);
  return r;
}

// The identity of a request for an action nobody registered, or whose
// payload does not fit the action.
extern const ErrorTag kUnknownAction;
extern const ErrorTag kBadPayload;

class ActionTable {
 public:
  // The registrant of the actions added from now on (a module's name).
  void setOwner(std::string_view owner) { owners_.setOwner(owner); }

  // Registers an action; a second registration of the same name fails,
  // naming both registrants.
  template <typename P>
  Status add(Action<P> a) {
    ActionDef d;
    d.name = std::move(a.name);
    d.label = std::move(a.label);
    d.isPrivate = a.isPrivate;
    d.invalidates = std::move(a.invalidates);
    d.payloadType = typeid(P);
    d.decode = [](const Fields& f) -> Result<AnyPayload> {
      auto p = KILN_TRY(P::fromFields(f));
      return AnyPayload::of(std::move(p));
    };
    if (a.run) {
      d.run = [run = std::move(a.run), name = d.name](RunEnv& env, const AnyPayload& p) -> Outcome {
        const P* payload = p.get<P>();
        if (!payload) return {"", failf("action {}: payload of another type", name)};
        return run(env, *payload);
      };
    }
    return insert(std::move(d));
  }

  // The action, or nullptr.
  const ActionDef* find(std::string_view name) const;
  // The label users see: the registered one, else the name itself.
  std::string label(std::string_view name) const;
  // Whether jobs of the action are hidden from users (unknown: no).
  bool isPrivate(std::string_view name) const;
  // The resource domains a finished job of the action invalidates.
  std::vector<std::string> invalidates(std::string_view name) const;
  // Every registered name, sorted.
  std::vector<std::string> names() const;

  // Checks a request against its action: registered, a payload of the
  // action's type, and fields that decode and pass the action's checks.
  Status check(const Request& r) const;
  // Decodes the payload fields of a queued message for its action.
  Result<AnyPayload> decode(std::string_view action, const Fields& fields) const;

 private:
  Status insert(ActionDef d);
  Registrations owners_;
  std::map<std::string, ActionDef, std::less<>> defs_;
};

// ---- helpers for payload types reading their fields ----

namespace fields {

// Reads `key` of object `j` into `out` when present and not null; a value
// of the wrong type fails naming the key. An integer field takes only a
// whole number that fits it (no floats, booleans or out-of-range values).
template <typename T>
Status get(const Fields& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!integerFits(*it, out)) return failf("json: cannot decode field \"{}\"", key);
  } else {
    try {
      out = it->template get<T>();
    } catch (const Fields::exception&) {
      return failf("json: cannot decode field \"{}\"", key);
    }
  }
  return {};
}

// The nested object `key` of `j` (an empty object when absent or null).
Result<const Fields*> object(const Fields& j, const char* key);
// The nested array `key` of `j` (nullptr when absent or null).
Result<const Fields*> array(const Fields& j, const char* key);

}  // namespace fields

}  // namespace kiln::jobs
