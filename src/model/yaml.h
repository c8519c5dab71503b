// YAML form of the manifests, as stored in the manifest files: keys in
// declaration order, empty optional keys left out. Decoding ignores
// unknown keys; malformed text and values of the wrong type give an error
// naming the line and the key.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "model/types.h"

namespace kiln::model {

std::string toYAML(const VMManifest& m);
std::string toYAML(const NetworkManifest& n);

// Decoding only: no validation (see model/validate.h).
Result<VMManifest> vmFromYAML(std::string_view text);
Result<NetworkManifest> networkFromYAML(std::string_view text);

}  // namespace kiln::model
