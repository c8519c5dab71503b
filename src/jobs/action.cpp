#include "jobs/action.h"

#include "core/text.h"

namespace kiln::jobs {

// No module of this build runs the action.
const ErrorTag kUnknownAction{"unknown action", ErrorKind::NotImplemented};
const ErrorTag kBadPayload{"invalid job payload", ErrorKind::InvalidArgument};

Status ActionTable::insert(ActionDef d) {
  if (d.name.empty()) return fail("register action: empty name");
  if (!d.run || !d.decode) return failf("register action {}: nothing to run", quote(d.name));
  KILN_TRY(owners_.claim("action", d.name));
  std::string name = d.name;
  defs_.emplace(std::move(name), std::move(d));
  return {};
}

const ActionDef* ActionTable::find(std::string_view name) const {
  auto it = defs_.find(name);
  return it == defs_.end() ? nullptr : &it->second;
}

std::string ActionTable::label(std::string_view name) const {
  const ActionDef* d = find(name);
  return d && !d->label.empty() ? d->label : std::string(name);
}

bool ActionTable::isPrivate(std::string_view name) const {
  const ActionDef* d = find(name);
  return d && d->isPrivate;
}

std::vector<std::string> ActionTable::invalidates(std::string_view name) const {
  const ActionDef* d = find(name);
  return d ? d->invalidates : std::vector<std::string>{};
}

std::vector<std::string> ActionTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, d] : defs_) out.push_back(name);
  return out;
}

Result<AnyPayload> ActionTable::decode(std::string_view action, const Fields& fields) const {
  const ActionDef* d = find(action);
  if (!d) return fail(Error(fmt::format("unknown action {}", quote(action)), &kUnknownAction));
  if (!fields.is_object()) return fail(Error("json: payload is not an object", &kBadPayload));
  auto p = d->decode(fields);
  if (!p) return fail(std::move(p).error().withId(&kBadPayload));
  return p;
}

Status ActionTable::check(const Request& r) const {
  const ActionDef* d = find(r.action);
  if (!d) return fail(Error(fmt::format("unknown action {}", quote(r.action)), &kUnknownAction));
  // Compared before decoding, because fields of another type could share keys and still decode. A
  // Request left at typeid(void) fails here too.
  if (r.payloadType != d->payloadType) {
    return fail(Error(fmt::format("action {} takes another payload", quote(r.action)), &kBadPayload));
  }
  // The decoded value is dropped; only success matters.
  KILN_TRY(decode(r.action, r.fields));
  return {};
}

namespace fields {

Result<const Fields*> object(const Fields& j, const char* key) {
  // Static, so the returned pointer stays valid after the call.
  static const Fields kEmpty = Fields::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return failf("json: cannot decode field \"{}\"", key);
  return &*it;
}

Result<const Fields*> array(const Fields& j, const char* key) {
  auto it = j.find(key);
  // Unlike object, absence gives nullptr, so callers must test before dereferencing. Otherwise the
  // pointer refers into j and must not outlive it.
  if (it == j.end() || it->is_null()) return static_cast<const Fields*>(nullptr);
  if (!it->is_array()) return failf("json: cannot decode field \"{}\"", key);
  return &*it;
}

}  // namespace fields

}  // namespace kiln::jobs
