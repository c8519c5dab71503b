// Reading model records out of job payload fields, shared by the modules'
// payload types.
#pragma once

#include <vector>

#include "jobs/action.h"
#include "model/json.h"

namespace kiln::modules {

// Reads the records of the array `key` of `j` (when present) through the
// model's decoder; a bad record fails as "<key>: <cause>".
template <typename T>
Status records(const jobs::Fields& j, const char* key, std::vector<T>& out) {
  const jobs::Fields* list = KILN_TRY(jobs::fields::array(j, key));
  if (!list) return {};
  out.clear();
  for (const auto& e : *list) {
    auto r = model::fromJSON<T>(e);
    if (!r) return failf("{}: {}", key, r.error().message());
    out.push_back(std::move(*r));
  }
  return {};
}

}  // namespace kiln::modules
