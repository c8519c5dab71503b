// The manifest store pattern shared by the VM and network stores: one YAML
// file per resource, "<dir>/<id>.yml", written atomically with mode 0600 in
// a private directory. Stores take no lock: every call reads or writes the
// files, and read-change-save sequences are serialised by the caller. A
// store remembers the records it parsed by the identity of their file
// (inode, size, change and modification times), so a long-lived process
// (the daemon) does not parse unchanged files again; any change to a file,
// in place or by replacement, is a new identity.
//
// A store kind supplies what differs between resource kinds: the codec,
// the validation and the error texts. Every store fails a missing record
// with the one identity ErrNotFound, in its own words.
//
// One file that does not load (a manifest edited by hand, say) spoils only
// itself: the listing reports it beside the records that load, resolution
// by name passes over it, and only a call that names it fails, with its
// error (identity ErrInvalidRecord).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/validate.h"
#include "platform/files.h"
#include "storage/storage.h"

namespace kiln::manifest {

// A record that does not exist: Load, Delete and Resolve of any store, with
// the store's text ("vm not found", "network not found").
extern const ErrorTag ErrNotFound;
// A stored file that does not decode, breaks the record's rules or carries
// another ID: the request conflicts with what is stored, and only a repair
// of the file resolves it.
extern const ErrorTag ErrInvalidRecord;

// A manifest file that does not load: its ID (the file's name), its path,
// the failure in the store's words without the path ("invalid manifest:
// ...", "manifest ID does not match filename") and, when the file decodes,
// the record as it stands there.
template <class T>
struct Unloadable {
  std::string id;
  std::string path;
  Error error;
  std::optional<T> decoded;
};

// Every manifest file of a store: the records that load and the files that
// do not, each in ID order.
template <class T>
struct Listing {
  std::vector<T> records;
  std::vector<Unloadable<T>> broken;

  // The records that load and those that broken files decode to, for the
  // checks that keep records apart (names, MACs, devices): a record whose
  // file breaks a rule still holds what it names until it is repaired or
  // removed.
  std::vector<T> decodable() const {
    std::vector<T> out = records;
    for (const auto& b : broken) {
      if (b.decoded) out.push_back(*b.decoded);
    }
    return out;
  }

  // The ID of the first record that carries `name`, the records of broken
  // files that decode included, other than `exceptID`: what keeps names
  // apart counts broken files too, or repairing one would give two records
  // one name.
  std::optional<std::string> idNamed(std::string_view name, std::string_view exceptID = {}) const {
    for (const auto& r : records) {
      if (r.ID != exceptID && r.Name == name) return r.ID;
    }
    for (const auto& b : broken) {
      if (b.id != exceptID && b.decoded && b.decoded->Name == name) return b.id;
    }
    return std::nullopt;
  }

  // The ID that the reference `ref` would resolve to (an ID first, then a
  // name), broken files included.
  std::optional<std::string> idOf(std::string_view ref) const {
    for (const auto& r : records) {
      if (r.ID == ref) return r.ID;
    }
    for (const auto& b : broken) {
      if (b.id == ref) return b.id;
    }
    return idNamed(ref);
  }
};

template <class T>
struct StoreKind {
  Result<T> (*decode)(std::string_view yaml);
  std::string (*encode)(const T& record);
  // The record's validation, as written or as read from its file; its
  // failure is wrapped as "<invalid>: <cause>".
  Status (*check)(const T& record, model::Reading reading);
  const char* invalid;     // "invalid manifest"
  const char* idMismatch;  // "manifest ID does not match filename"
  // The text of a missing record ("vm not found"); its identity is
  // ErrNotFound.
  const char* notFound;
  // Whether Load puts "parse <path>: " in front of a parse failure.
  bool wrapLoadParseErrors;
};

// The file side of a store: names, reads, atomic writes and listings.
class ManifestFiles {
 public:
  explicit ManifestFiles(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // "<dir>/<id>.yml"; `id` must already have passed ValidateID.
  std::string path(std::string_view id) const;

  // The file's bytes; a missing file gives ErrNotFound with the text
  // `notFound`.
  Result<std::string> read(std::string_view id, const char* notFound) const;
  // Replaces the file atomically (mode 0600), creating the private
  // directory when missing.
  Status write(std::string_view id, std::string_view data) const;
  // Removes the file; a missing file gives ErrNotFound with the text
  // `notFound`.
  Status remove(std::string_view id, const char* notFound) const;
  // The IDs of the manifest files (regular entries named "*.yml"), in byte
  // order of their names. A missing directory has none.
  Result<std::vector<std::string>> ids() const;

 private:
  std::string dir_;
};

inline Error notFoundError(const char* text) { return Error(text, &ErrNotFound); }

// What identifies one version of a file's content.
struct FileIdentity {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
  // File times are only as fine as the kernel's clock tick, and inode
  // numbers are reused: two versions written within one tick could look
  // alike. A version counts as settled (worth remembering) once its times
  // are two seconds old.
  bool settled() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t nowNs = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    return nowNs - std::max(modifiedNs, changedNs) > std::int64_t{2000000000};
  }
};

// The identity of the file at `path`; nullopt when it cannot be read.
inline std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const platform::FileTimes times = platform::fileTimes(st);
  return FileIdentity{st.st_ino, st.st_size, times.modifiedNs, times.changedNs};
}

template <class T>
class ManifestStore {
 public:
  ManifestStore(std::string dir, const StoreKind<T>& kind)
      : files_(std::move(dir)), kind_(&kind), parsed_(std::make_shared<Parsed>()) {}

  const std::string& dir() const { return files_.dir(); }

  // Decodes YAML (unknown keys ignored; a decode error is given as it is)
  // and validates the result.
  Result<T> Parse(std::string_view data) const { return parse(data, nullptr); }

  Status Save(const T& record) const {
    KILN_TRY(storage::ValidateID(record.ID));
    KILN_TRY_WRAP(kind_->check(record, model::Reading::Written), kind_->invalid);
    return files_.write(record.ID, kind_->encode(record));
  }

  // Writes back a record read from the store of which only what the system
  // records about it (say, what apply did on the host) changed: it is held
  // to the rules of stored records, so that a record stored before a newer
  // rule of input still takes the system's bookkeeping.
  Status Resave(const T& record) const {
    KILN_TRY(storage::ValidateID(record.ID));
    KILN_TRY_WRAP(kind_->check(record, model::Reading::Stored), kind_->invalid);
    return files_.write(record.ID, kind_->encode(record));
  }

  // The manifest stored under `id`, which must carry that same ID; a file
  // that does not load fails with ErrInvalidRecord.
  Result<T> Load(std::string_view id) const { return load(id, nullptr, kind_->wrapLoadParseErrors); }

  // Every manifest file: the records that load and, apart, the files that
  // do not. Only what keeps the store from telling what it holds (a
  // directory or a file that cannot be read) fails the listing.
  Result<Listing<T>> List() const {
    auto ids = KILN_TRY(files_.ids());
    Listing<T> out;
    out.records.reserve(ids.size());
    for (const auto& id : ids) {
      std::optional<T> decoded;
      auto loaded = load(id, &decoded, false);
      if (loaded) {
        out.records.push_back(std::move(*loaded));
      } else if (loaded.error().is(&ErrInvalidRecord)) {
        out.broken.push_back({id, files_.path(id), std::move(loaded).error(), std::move(decoded)});
      } else if (!loaded.error().is(&ErrNotFound)) {
        return fail(std::move(loaded).error());
      }
      // A file removed since the directory was read is simply gone.
    }
    return out;
  }

  Status Delete(std::string_view id) const {
    // Callers pass IDs that came through the store; checking again keeps a
    // stray reference from ever naming a file outside the directory.
    KILN_TRY(storage::ValidateID(id));
    {
      std::lock_guard lock(parsed_->mu);
      parsed_->records.erase(std::string(id));
    }
    return files_.remove(id, kind_->notFound);
  }

  // By ID first (an ID always wins, also when its file does not load), then
  // by exact name; with duplicate names the smallest ID wins. A name that
  // only a broken file carries fails with that file's error.
  Result<T> Resolve(std::string_view ref) const {
    auto byId = Load(ref);
    if (byId || !(byId.error().is(&ErrNotFound) || byId.error().is(&storage::kInvalidID))) return byId;
    auto all = KILN_TRY(List());
    for (auto& record : all.records) {
      if (record.Name == ref) return std::move(record);
    }
    for (const auto& b : all.broken) {
      if (b.decoded && b.decoded->Name == ref) return Load(b.id);
    }
    return fail(notFoundError(kind_->notFound));
  }

 private:
  // Parse, also giving the decoded record in `decoded` (when asked) when it
  // breaks the rules.
  Result<T> parse(std::string_view data, std::optional<T>* decoded) const {
    T record = KILN_TRY(kind_->decode(data));
    if (decoded) *decoded = record;
    KILN_TRY_WRAP(kind_->check(record, model::Reading::Stored), kind_->invalid);
    return record;
  }

  // Load, with "parse <path>: " in front of a parse failure when
  // `withPath`, and the record of a file that decodes in `decoded` (when
  // asked).
  Result<T> load(std::string_view id, std::optional<T>* decoded, bool withPath) const {
    KILN_TRY(storage::ValidateID(id));
    // The identity is taken before the read: a file replaced in between is
    // remembered under the older identity and simply parsed again later.
    auto identity = fileIdentity(files_.path(id));
    if (identity) {
      std::lock_guard lock(parsed_->mu);
      if (auto it = parsed_->records.find(id); it != parsed_->records.end() && it->second.first == *identity) {
        return it->second.second;
      }
    }
    std::string data = KILN_TRY(files_.read(id, kind_->notFound));
    auto parsed = parse(data, decoded);
    if (!parsed) {
      Error err = std::move(parsed).error().withId(&ErrInvalidRecord);
      if (withPath) return fail(std::move(err).wrap("parse " + files_.path(id)));
      return fail(std::move(err));
    }
    if (parsed->ID != id) return fail(Error(kind_->idMismatch, &ErrInvalidRecord));
    if (identity && identity->settled()) {
      std::lock_guard lock(parsed_->mu);
      parsed_->records.insert_or_assign(std::string(id), std::pair{*identity, *parsed});
    }
    return parsed;
  }

  // Parsed records by ID with the identity of the file they came from;
  // shared by copies of the store.
  struct Parsed {
    std::mutex mu;
    std::map<std::string, std::pair<FileIdentity, T>, std::less<>> records;
  };

  ManifestFiles files_;
  const StoreKind<T>* kind_;
  std::shared_ptr<Parsed> parsed_;
};

}  // namespace kiln::manifest
