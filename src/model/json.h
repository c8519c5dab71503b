// JSON form of the records, as sent over the API: keys in declaration
// order (ordered_json), empty optional keys left out. The account records'
// password hash is never written or read.
//
// Only the forward declarations of nlohmann/json are pulled in here;
// callers that build or inspect documents include <nlohmann/json.hpp>.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "model/types.h"

namespace kiln::model {

using Json = nlohmann::ordered_json;

Json toJSON(const VMInterface& r);
Json toJSON(const VMDisk& r);
Json toJSON(const VMUSBAssignment& r);
Json toJSON(const GuestFile& r);
Json toJSON(const GuestSetup& r);
Json toJSON(const GuestCapability& r);
Json toJSON(const VMManifest& r);
Json toJSON(const VLAN& r);
Json toJSON(const NetworkManifest& r);
Json toJSON(const User& r);
Json toJSON(const SSHKey& r);
Json toJSON(const APIKey& r);
Json toJSON(const BackupSchedule& r);

// Decodes one record from a JSON value. Absent keys and null values leave
// the zero value; values of the wrong type fail with an error naming the
// key. With `strict`, a key the record does not have fails too
// ("json: unknown field \"<key>\""). Defined for every record above.
template <class T>
Result<T> fromJSON(const Json& j, bool strict = false);

// Hooks that let records nest in larger documents: out["vm"] = manifest.
void to_json(Json& j, const VMInterface& r);
void to_json(Json& j, const VMDisk& r);
void to_json(Json& j, const VMUSBAssignment& r);
void to_json(Json& j, const GuestFile& r);
void to_json(Json& j, const GuestSetup& r);
void to_json(Json& j, const GuestCapability& r);
void to_json(Json& j, const VMManifest& r);
void to_json(Json& j, const VLAN& r);
void to_json(Json& j, const NetworkManifest& r);
void to_json(Json& j, const User& r);
void to_json(Json& j, const SSHKey& r);
void to_json(Json& j, const APIKey& r);
void to_json(Json& j, const BackupSchedule& r);

}  // namespace kiln::model
