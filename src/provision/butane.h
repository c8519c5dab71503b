// Butane to Ignition translation.
//
// Flatcar guests are configured at first boot by Ignition, which reads a
// JSON configuration. People (and the Ignition provisioner) write the
// friendlier Butane YAML form instead; this translator turns a Butane
// document of variant "flatcar", version 1.1.0 into an Ignition
// configuration of version 3.4.0.
//
// Butane keys are snake_case and Ignition keys camelCase; inline file
// contents become data URLs. Local file references (contents.local,
// contents_local, ssh_authorized_keys_local, trees) need a directory to
// embed files from, and none is ever given, so they are fatal.
//
// Outcome of a translation:
//   - an error (the Result) when the document cannot be read at all: bad
//     YAML, a missing or unknown variant or version;
//   - otherwise a report: fatal entries (wrong types, invalid values, local
//     references) mean there is no configuration; warnings (unknown keys,
//     which are ignored) leave the configuration usable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kiln::provision {

struct ButaneEntry {
  enum class Kind { Error, Warning };

  Kind kind = Kind::Error;
  std::string path;  // where in the document: "storage.files.0.mode"
  std::string message;
  int line = 0;  // 1-based position in the document; 0 when unknown
  int column = 0;

  // "error: storage.files.0.mode: expected an integer (line 5, column 11)"
  std::string toString() const;
};

struct ButaneReport {
  std::vector<ButaneEntry> entries;

  bool isFatal() const;
  // The entries, one per line, in document order.
  std::string toString() const;
};

struct TranslateOptions {
  // Indented output (two spaces) ending in a line feed; otherwise compact.
  bool pretty = true;
};

struct TranslateResult {
  std::string config;  // the bare Ignition JSON; empty when the report is fatal
  ButaneReport report;
};

// The one supported source: variant "flatcar", version "1.1.0".
inline constexpr std::string_view kButaneVariant = "flatcar";
inline constexpr std::string_view kButaneVersion = "1.1.0";
// The Ignition configuration version produced.
inline constexpr std::string_view kIgnitionVersion = "3.4.0";

Result<TranslateResult> TranslateButane(std::string_view yaml, const TranslateOptions& options = {});

// The data URL Ignition gets for inline contents: "data:," with the bytes
// percent-encoded, or "data:;base64," with them base64-encoded when that is
// shorter.
std::string DataURL(std::string_view data);

}  // namespace kiln::provision
