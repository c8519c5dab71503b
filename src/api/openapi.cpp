/*
 * Builds the OpenAPI 3.1 description of the HTTP API as one indented JSON text. buildDocument()
 * walks the route table, finds each route's row in kOperations by operation id, and has
 * operation() turn the two into an entry with its parameters, body, answers and machine-readable
 * "x-kiln" hints. responses() derives the error answers from the route's access kind and the row,
 * then adds the texts of kErrorNotes. Rows name their records as plain text, and schemas() must
 * supply records under the same names. The tables are constant and no state is kept, so each call
 * builds the document anew.
 */
#include "api/openapi.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "auth/accounts.h"
#include "auth/password.h"
#include "core/text.h"

namespace kiln::api {

namespace {

using nlohmann::ordered_json;

// How each operation is documented. `request` and `response` name schemas
// of the components: "X" is one record, "[X]" a list of them, "" none;
// "text[]" is a list of strings. Operations the server has no handler for
// (their module is not built yet) are documented as answering 501 until it
// is, and their success answer documents what they will do then.
struct OperationDoc {
  // The key that ties the tables together: docFor() compares it with the route's operationId,
  // kErrorNotes repeats it, and operation() and responses() test for some ids by name. Rename it
  // in all those places at once: a mismatch still compiles and just drops the route, the note or
  // the special case from the document.
  std::string_view id;
  std::string_view tag;
  std::string_view description;  // what it does; role and follow-ups are added
  // An empty name means that the operation takes no body: requestBody, the 413 answer and the
  // malformed-body cause of 400 are then all left out. Any other name has to be a key that
  // schemas() fills, since nothing here checks the reference.
  std::string_view request;
  // The success status, which also steers the wording. 202 marks a queued job and adds the waitJob
  // sentence, the "wait" hint and a cause of 503; 101 marks a WebSocket upgrade. Other values are
  // written as they stand, and `response` decides what body goes with them.
  int status;
  // Two words beyond the schema forms have branches of their own in responses(): "png" (an image
  // with its range answers) and "sse" (an event stream). They must be caught there before
  // schemaFor(), which would turn them into references to records that do not exist.
  std::string_view response;
};

// std::to_array takes the length from the rows, so a new row needs no count. Row order does not
// show in the document, because buildDocument() follows the route table and looks rows up by id.
// Each row with status 202 answers "Job"; keep it so, as the "wait" hint tells clients to read the
// field "id" of that answer.
constexpr std::array kOperations = std::to_array<OperationDoc>({
    {"serveOpenAPI", "", "", "", 200, ""},  // the document itself is not an operation
    {"handleLogin", "login", "Signs in with a user name and password and returns a session token valid for 24 hours. Send it as \"Authorization: Bearer <token>\" on every other call. Repeated quick attempts from one address are refused with 429 and Retry-After.", "LoginRequest", 200, "LoginResponse"},
    {"consoleVM", "vms", "WebSocket bridge to a running VM's serial console. The first message must be {\"token\": session token}; afterwards binary messages carry console bytes both ways. The serial log is replayed first. Needs the admin role.", "", 101, ""},
    {"displayVM", "vms", "WebSocket bridge to a running VM's graphical display (VNC inside binary messages). The first message must be {\"token\": session token}; the server answers {\"type\":\"ready\"}. Needs the admin role.", "", 101, ""},
    {"hostConsole", "host", "WebSocket shell on the host, running as the daemon's user. The first message must be {\"token\": session token}; text messages {\"cols\",\"rows\"} resize the terminal, binary messages are input. Needs the admin role.", "", 101, ""},
    {"streamJobs", "events", "WebSocket stream of job changes: a \"snapshot\" of the job list, then one \"update\" per changed job. The first message must be {\"token\": session token}.", "", 101, ""},
    {"streamEvents", "events", "WebSocket stream of job changes plus \"invalidate\" notices naming resource lists that changed (vms, networks, media, ...). The first message must be {\"token\": session token}.", "", 101, ""},
    {"currentUser", "login", "Returns the signed-in account's user name and role. A good first call to learn what the credential may do.", "", 200, "CurrentUser"},
    {"changePassword", "login", "Changes the caller's own password and answers a new session token; every session token issued before the change stops working. A wrong current password answers 401 and leaves the session valid.", "ChangePasswordRequest", 200, "LoginResponse"},
    {"listAPIKeys", "api-keys", "Lists the caller's active API keys (never the key text itself).", "", 200, "[APIKey]"},
    {"createAPIKey", "api-keys", "Creates an API key for the caller. The full key is returned once, in this answer only.", "CreateAPIKeyRequest", 201, "CreateAPIKeyResponse"},
    {"revokeAPIKey", "api-keys", "Revokes one of the caller's API keys; it stops authenticating at once.", "", 200, "StatusResponse"},
    {"listSSHKeys", "ssh-keys", "Lists the caller's SSH public keys; they are provisioned into VMs the caller creates.", "", 200, "[SSHKey]"},
    {"addSSHKey", "ssh-keys", "Adds an SSH public key to the caller's account.", "CreateSSHKeyRequest", 201, "SSHKey"},
    {"deleteSSHKey", "ssh-keys", "Deletes one of the caller's SSH public keys.", "", 200, "StatusResponse"},
    {"listUSBDevices", "usb", "Lists the host's USB devices and whether USB pass-through is supported. Call it before attachUSB or assignUSB to learn device ids and fingerprints.", "", 200, "USBInventory"},
    {"listVMUSB", "usb", "Lists the USB devices attached to or assigned to a VM.", "", 200, "[USBAttachment]"},
    {"attachUSB", "usb", "Attaches a host USB device to a running VM for this session. The VM must be running (409 otherwise).", "USBParams", 202, "Job"},
    {"assignUSB", "usb", "Assigns a host USB device to a VM persistently; it is attached at every start. The VM need not be running.", "USBParams", 202, "Job"},
    {"unassignUSB", "usb", "Removes a persistent USB assignment from a VM; {key} is the assignment key.", "", 202, "Job"},
    {"detachUSB", "usb", "Detaches a USB device from a running VM; {attachment} is the attachment id from listVMUSB.", "", 202, "Job"},
    {"listVMs", "vms", "Lists every VM with its manifest and live phase (running or stopped).", "", 200, "[VMView]"},
    {"createVM", "vms", "Creates a VM from a catalog image, a disk image or an ISO. Discover images with listImages or listCatalog, networks with listNetworks and media with listMedia first. Memory is in MiB and disk sizes in GiB. The caller's SSH keys are provisioned. The VM is created stopped; call startVM after the job succeeds.", "CreateVMParams", 202, "Job"},
    {"getVM", "vms", "Returns one VM (by id or name) with its manifest and live phase.", "", 200, "VMView"},
    {"updateHardware", "vms", "Changes a VM's name, CPUs, memory, boot disk size (growing only), tags or autostart. Left-out keys keep their values.", "UpdateHardwareParams", 202, "Job"},
    {"suggestMAC", "interfaces", "Suggests a free MAC address for a new VM interface.", "", 200, "MACSuggestion"},
    {"getGuestSetup", "vms", "Returns a VM's first-boot provisioning settings.", "", 200, "GuestSetupView"},
    {"updateGuestSetup", "vms", "Changes a VM's first-boot provisioning settings.", "GuestSetupParams", 202, "Job"},
    {"addVMInterface", "vms", "Adds a network interface to a VM (hot-plugged when it runs). Find networks with listNetworks.", "InterfaceParams", 202, "Job"},
    {"updateVMInterface", "vms", "Changes a VM interface's network or MAC address.", "InterfaceParams", 202, "Job"},
    {"removeVMInterface", "vms", "Removes a network interface from a VM.", "", 202, "Job"},
    {"addDisk", "disks", "Adds a data disk to a VM, empty or made from an uploaded disk image (size in GiB).", "DiskParams", 202, "Job"},
    {"growDisk", "disks", "Grows a VM disk to a larger size in GiB; disks never shrink.", "DiskParams", 202, "Job"},
    {"removeDisk", "disks", "Removes a data disk from a VM and deletes its file.", "", 202, "Job"},
    {"wipeDisk", "disks", "Replaces a VM disk's content with an empty disk of the same size. The data is lost.", "", 202, "Job"},
    {"replaceDisk", "disks", "Replaces a VM's boot disk with a copy of a disk image; {disk} must be \"disk\".", "DiskParams", 202, "Job"},
    {"previewVM", "vms", "Returns the latest screenshot of a VM as PNG, with its capture time in X-Preview-Captured-At.", "", 200, "png"},
    {"vmGuestAgent", "vms", "Returns what the VM's guest agent reports (host name, OS, interfaces, file systems) or {\"available\":false}.", "", 200, "GuestAgentResponse"},
    {"startVM", "vms", "Starts a VM.", "", 202, "Job"},
    {"stopVM", "vms", "Stops a VM at once, like pulling the plug. Prefer shutdownVM, which asks the guest to shut down.", "", 202, "Job"},
    {"shutdownVM", "vms", "Asks the guest to shut down cleanly and waits for it; stops it hard after a grace period.", "", 202, "Job"},
    {"rebootVM", "vms", "Reboots a VM, through the guest unless force is true.", "VMRebootRequest", 202, "Job"},
    {"listBackups", "vms", "Lists a VM's backups. List them after createBackup to verify that a backup exists.", "", 200, "[BackupInfo]"},
    {"createBackup", "vms", "Backs up a VM's disks (live when it runs). Verify the result with listBackups.", "", 202, "Job"},
    {"getBackupSchedule", "vms", "Returns a VM's backup schedule and retention rules.", "", 200, "BackupSchedule"},
    {"setBackupSchedule", "vms", "Sets a VM's backup schedule and retention rules.", "ScheduleParams", 200, "BackupSchedule"},
    {"pruneBackups", "vms", "Deletes the backups of a VM that its retention rules no longer keep.", "", 202, "Job"},
    {"restoreBackup", "vms", "Restores a VM from a backup, in place or as a new VM (as_new).", "RestoreRequest", 202, "Job"},
    {"deleteBackup", "vms", "Deletes one backup of a VM.", "", 202, "Job"},
    {"listSnapshots", "vms", "Lists a VM's snapshots.", "", 200, "[Snapshot]"},
    {"createSnapshot", "vms", "Takes a snapshot of a VM, optionally with its memory.", "SnapshotParams", 202, "Job"},
    {"restoreSnapshot", "vms", "Returns a VM to one of its snapshots.", "", 202, "Job"},
    {"deleteSnapshot", "vms", "Deletes one snapshot of a VM.", "", 202, "Job"},
    {"deleteVM", "vms", "Deletes a VM with its disks. This cannot be undone.", "", 202, "Job"},
    {"listNetworks", "networks", "Lists the virtual networks.", "", 200, "[NetworkManifest]"},
    {"createNetwork", "networks", "Creates a virtual network. Find host interfaces for uplinks with listInterfaces first; apply it with applyNetwork.", "CreateNetworkParams", 202, "Job"},
    {"updateNetwork", "networks", "Replaces a network's settings.", "CreateNetworkParams", 202, "Job"},
    {"applyNetwork", "networks", "Makes the host's interfaces match a network's settings.", "", 202, "Job"},
    {"destroyNetwork", "networks", "Removes a network and the host interfaces it created.", "", 202, "Job"},
    {"listDisks", "disks", "Lists every disk file with the VM it belongs to, one page at a time.", "", 200, "DiskPage"},
    {"diskStorage", "disks", "Returns the free and used space of the disk store.", "", 200, "StorageStats"},
    {"metricsHistory", "host", "Returns metric samples of the host, a VM or an interface over a time range.", "", 200, "[MetricPoint]"},
    {"metricInterfaces", "host", "Lists the interface names that have metric samples.", "", 200, "text[]"},
    {"hostInfo", "host", "Returns the host's CPU count and memory. A good first call to learn the host's capacity.", "", 200, "HostInfo"},
    {"powerOffHost", "host", "Powers the host off. The connection ends; running VMs end with it unless stopped first.", "HostPowerRequest", 202, "Job"},
    {"rebootHost", "host", "Reboots the host. The connection ends.", "HostPowerRequest", 202, "Job"},
    {"listInterfaces", "interfaces", "Lists the host's network interfaces (uplink candidates for networks).", "", 200, "[HostPort]"},
    {"listImages", "images", "Lists the image keys accepted by createVM: catalog keys and \"media:<id>\" for uploaded disk images.", "", 200, "text[]"},
    {"listCatalog", "catalog", "Lists the built-in cloud image catalog and which images are downloaded.", "", 200, "[CatalogImage]"},
    {"downloadCatalogImage", "catalog", "Downloads a catalog image into the local cache.", "", 202, "Job"},
    {"deleteCatalogImage", "catalog", "Deletes a downloaded catalog image from the cache.", "", 204, ""},
    {"listMedia", "media", "Lists ISO media and uploaded disk images.", "", 200, "[Media]"},
    {"createMedia", "media", "Creates an empty disk image of the given size in GiB.", "CreateMediaRequest", 201, "Media"},
    {"uploadISO", "media", "Uploads an ISO (multipart form field \"file\", name ending .iso, at most 10 GiB).", "Upload", 201, "Media"},
    {"uploadImage", "media", "Uploads a disk image (multipart form field \"file\", name ending .qcow2 or .img, at most 64 GiB).", "Upload", 201, "Media"},
    {"deleteMedia", "media", "Deletes a media item that no VM uses.", "", 204, ""},
    {"updateMedia", "media", "Sets a VM's attached ISO media and boot order.", "MediaSettings", 200, "MediaSettings"},
    {"listTemplates", "templates", "Lists the VM templates.", "", 200, "[Template]"},
    {"createTemplate", "templates", "Creates a VM template from VM creation settings.", "TemplateRequest", 201, "Template"},
    {"getTemplate", "templates", "Returns one VM template.", "", 200, "Template"},
    {"updateTemplate", "templates", "Replaces a VM template's name, description and settings.", "TemplateRequest", 200, "Template"},
    {"instantiateTemplate", "templates", "Creates a VM from a template with optional overrides. Call listTemplates first.", "TemplateInstanceParams", 202, "Job"},
    {"deleteTemplate", "templates", "Deletes a VM template.", "", 204, ""},
    {"listJobs", "jobs", "Lists jobs, newest first, one page at a time, filtered by state or search text.", "", 200, "JobPage"},
    {"getJob", "jobs", "Returns one job with its log lines. Only the state \"succeeded\" confirms that the work was done.", "", 200, "Job"},
    {"waitJob", "jobs", "Follows one job as server-sent events: \"update\" events while it runs and one \"done\" event when it ends. If the wait is interrupted, resume with getJob or waitJob; never repeat the mutation.", "", 200, "sse"},
    {"getTLS", "tls", "Returns the daemon's TLS settings and certificate state.", "", 200, "TLSView"},
    {"updateTLS", "tls", "Changes the daemon's TLS settings (self-signed, files or ACME).", "TLSUpdate", 200, "TLSView"},
});

// The error answers that belong to one operation: its own statuses (404,
// 429) and, for the statuses every operation of a kind shares (400, 401),
// what this operation adds to their causes.
struct ErrorNote {
  std::string_view id;
  // responses() reads the notes of 400, 401, 404, 409 and 429. A note with another status would be
  // collected and then not shown, so a new status needs a step there as well.
  int status;
  // The form depends on the status. Texts for 400, 401 and 429 are fragments without a full stop,
  // because errorResponse() joins them with "; " after a lead and ends the sentence itself. Texts
  // for 404 and 409 are whole sentences, because they stand alone or are joined by a space.
  std::string_view text;
};

// Notes of one operation and status appear in table order, after the shared causes. That is why
// changePassword's 401 text starts with "or": it continues the sentence about a missing or invalid
// token. An id that matches no route is ignored without any message.
constexpr auto kErrorNotes = std::to_array<ErrorNote>({
    {"handleLogin", 401, "the user name or the password is wrong (one answer for both)"},
    {"handleLogin", 429,
     "too many quick sign-in attempts from this address (or from everywhere): wait the seconds of Retry-After"},
    {"changePassword", 401,
     "or current_password is wrong: the session stays valid, so send the right password with the same token"},
    {"changePassword", 400, "a new_password that is too short or too long"},
    {"createAPIKey", 400, "a name that is empty once trimmed"},
    {"addSSHKey", 400, "a name that is empty once trimmed, or a public_key that is not one complete key line"},
    {"attachUSB", 409, "The VM is not running."},
    {"revokeAPIKey", 404, "The caller has no active API key with this id."},
    {"deleteSSHKey", 404, "The caller has no SSH key with this id."},
    {"getVM", 404, "No VM has this id or name."},
    {"getGuestSetup", 404, "No VM has this id or name."},
    {"vmGuestAgent", 404, "No VM has this id or name."},
    {"previewVM", 404, "No VM has this id or name, or it has no screenshot yet (\"preview unavailable\")."},
    {"getJob", 404, "No job has this id (internal jobs are not shown)."},
    {"waitJob", 404, "No job has this id (internal jobs are not shown)."},
    {"listJobs", 400, "a state outside the listed values"},
    {"deleteCatalogImage", 400, "a catalog key that is unknown or not downloaded"},
});

// Searches the table from the start, so the first of two rows with one id would win. The pointer
// leads into the constant table and stays valid for the life of the program; callers must test it,
// since an unknown id gives null.
const OperationDoc* docFor(std::string_view id) {
  for (const auto& d : kOperations)
    if (d.id == id) return &d;
  return nullptr;
}

// Writes a pointer by name and does not look the name up: a misspelt one gives a document that
// still builds but holds a dangling $ref. Because it is only text, a record may refer to one that
// schemas() adds further down.
ordered_json ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

// Turns the short notation of OperationDoc into a schema. "VMView" becomes a reference, and
// "[VMView]" becomes an array whose items are that reference. An empty name would give a reference
// to nothing, so callers test for it first.
ordered_json schemaFor(std::string_view name) {
  // This has to come before the general cases: "text[]" does not start with a bracket, so it would
  // otherwise end up as a reference to a record called "text[]".
  if (name == "text[]") return {{"type", "array"}, {"items", {{"type", "string"}}}};
  // Drops the first and the last character: "[VMView]" has 8, so substr(1, 6) leaves "VMView". The
  // length test keeps "[]" from becoming a list of a nameless record, and also guards front()
  // against an empty view.
  if (name.size() > 2 && name.front() == '[')
    return {{"type", "array"}, {"items", ref(name.substr(1, name.size() - 2))}};
  return ref(name);
}

// Property helpers for the component schemas.
ordered_json str(std::string_view d) { return {{"type", "string"}, {"description", d}}; }
// "integer" makes a validator refuse fractions, so measured rates and percentages use number()
// instead. None of these helpers sets a range; callers add "minimum" and "maximum" through with().
ordered_json integer(std::string_view d) { return {{"type", "integer"}, {"description", d}}; }
ordered_json number(std::string_view d) { return {{"type", "number"}, {"description", d}}; }
ordered_json boolean(std::string_view d) { return {{"type", "boolean"}, {"description", d}}; }
ordered_json strList(std::string_view d) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", d}};
}
// Takes any finished schema as the item, either a ref() to a named record or an object() written
// in place for a record used once. strList() covers the plain string case.
ordered_json listOf(ordered_json item, std::string_view d) {
  return {{"type", "array"}, {"items", std::move(item)}, {"description", d}};
}
// An object whose keys the document does not fix (free-form settings).
ordered_json openObject(std::string_view d) { return {{"type", "object"}, {"description", d}}; }
// Adds keywords to a finished schema and returns the changed copy. A keyword already present is
// replaced where it stands, others go to the end. For TLSUpdate's "acme" this turns "type":
// "object" into "type": ["object", "null"], so that null passes too, while the properties stay
// untouched.
ordered_json with(ordered_json s, ordered_json extra) {
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}
// A record: exactly the listed keys (a key the server does not know, or
// one the document forgot, fails validation).
ordered_json object(std::string_view description, ordered_json properties,
                    std::vector<std::string> required = {}) {
  // `properties` must arrive as a list of name and schema pairs. nlohmann's brace syntax makes an
  // object only when every entry is a two-element list starting with a string; a single entry of
  // another shape turns the whole list into a JSON array, and the schema is then invalid without a
  // compile error.
  ordered_json s = {{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
  // Leaving the keyword out means that every property is optional. Records for partial changes
  // rely on this: an empty JSON object is valid for them.
  if (!required.empty()) s["required"] = required;
  // Because unlisted keys are refused, a key added to an answer or accepted in a request must be
  // added here too. It also means that such a record cannot be extended with allOf: each part
  // would refuse the keys of the other.
  s["additionalProperties"] = false;
  return s;
}

// A name the server trims and refuses when nothing is left.
ordered_json label(std::string_view d) { return with(str(d), {{"minLength", 1}, {"pattern", "\\S"}}); }

// One public key line as the server checks it after trimming: a key type
// starting "ssh-", "ecdsa-" or "sk-", white space, the base64 key and an
// optional comment on the same line.
constexpr std::string_view kSSHKeyPattern = R"(^\s*(ssh-|ecdsa-|sk-)\S+\s+[A-Za-z0-9+/]+={0,3}(\s.*)?\s*$)";

// Fills components.schemas, the target of every ref(). The key on the left of each line is the
// name that kOperations and the other records use. Requests and answers for one thing are mostly
// separate records: answers require the keys that are always sent, requests those that the caller
// must give.
ordered_json schemas() {
  // ordered_json::object() is nlohmann's empty JSON object; the plain object() in the lines below
  // is the record helper of this namespace. The ordered type keeps the records in the order in
  // which they are assigned here.
  ordered_json s = ordered_json::object();
  s["ErrorResponse"] = object("Every failure's body.", {{"error", str("What went wrong, for people.")}}, {"error"});
  s["StatusResponse"] = object("A plain acknowledgement.", {{"status", with(str("Outcome."), {{"enum", {"ok"}}})}},
                               {"status"});
  // started_at, finished_at, error and result are described as absent at times, so they stay out
  // of the required list; requiring one would make a pending job invalid. Clients are told of
  // "id", "state" and the value "failed" by name in the x-kiln hints of operation(), so a change
  // to one of these here must be made there as well.
  s["Job"] = object(
      "A queued or finished job. Follow it with waitJob or getJob; only state \"succeeded\" confirms completion.",
      {{"id", with(str("Job id (UUID)."), {{"format", "uuid"}})},
       {"action", with(str("Action name."), {{"example", "vm.start"}})},
       {"label", str("Human label of the action.")},
       {"target", str("What the action works on: VM id or name, network id, catalog key or \"host\".")},
       {"state", with(str("Job state."), {{"enum", {"pending", "running", "succeeded", "failed"}}})},
       {"created_at", with(str("Creation time (RFC 3339)."), {{"format", "date-time"}})},
       {"started_at", with(str("Start time; absent until started."), {{"format", "date-time"}})},
       {"finished_at", with(str("End time; absent until finished."), {{"format", "date-time"}})},
       {"error", str("The failure, for state \"failed\"; absent otherwise.")},
       {"result", str("The action's result, such as a new VM's id; absent when it has none.")},
       {"logs", strList("Log lines; filled by getJob and the final wait event.")}},
      {"id", "action", "label", "target", "state", "created_at", "logs"});
  // The common frame of the paged lists; only the item record and the description differ. The
  // lower bounds fit together: a list without items has total 0 but still total_pages 1. With 60
  // items and a page_size of 25 there are 3 pages. The limit of 100 is repeated in the page_size
  // query parameter of operation(), so change both.
  auto page = [](std::string_view item, std::string_view d) {
    return object(d,
                  {{"items", listOf(ref(item), "This page's items.")},
                   {"page", with(integer("This page's number."), {{"minimum", 1}})},
                   {"page_size", with(integer("Items per page."), {{"minimum", 1}, {"maximum", 100}})},
                   {"total", with(integer("Items in all pages."), {{"minimum", 0}})},
                   {"total_pages", with(integer("Number of pages, at least 1."), {{"minimum", 1}})}},
                  {"items", "page", "page_size", "total", "total_pages"});
  };
  s["JobPage"] = page("Job", "One page of jobs.");
  s["DiskPage"] = page("DiskView", "One page of disks.");
  s["LoginRequest"] = object("Sign-in credentials.", {{"username", str("User name.")}, {"password", str("Password.")}},
                             {"username", "password"});
  s["LoginResponse"] = object("A session token valid for 24 hours.", {{"token", str("Bearer token.")}}, {"token"});
  s["CurrentUser"] = object("The signed-in account.",
                            {{"username", str("User name.")},
                             {"role", with(str("Role."), {{"enum", {"admin", "viewer"}}})}},
                            {"username", "role"});
  // The text and both bounds are taken from the constants of the auth module, so the document
  // follows when those limits change. Writing the numbers out here would let the two drift apart.
  s["ChangePasswordRequest"] = object(
      "A password change.",
      {{"current_password", str("The current password.")},
       {"new_password",
        with(str(fmt::format("The new password: at least {} and at most {} bytes of UTF-8.", auth::kMinPasswordLength,
                             auth::kMaxPasswordBytes)),
             {{"minLength", auth::kMinPasswordLength}, {"maxLength", auth::kMaxPasswordBytes}})}},
      {"current_password", "new_password"});
  // last_used_at and revoked_at are left out of the required list because a key that is unused or
  // still active does not carry them. CreateAPIKeyResponse embeds this record and adds the secret
  // beside it, so the secret has no place in the record that listAPIKeys returns.
  s["APIKey"] = object("An API key (without its secret text).",
                       {{"id", str("Key id.")}, {"user_id", str("Owner.")}, {"name", str("Label.")},
                        {"prefix", str("First 12 characters, for recognition.")},
                        {"created_at", integer("Creation time, Unix seconds.")},
                        {"last_used_at", integer("Last use, Unix seconds; absent when unused.")},
                        {"revoked_at", integer("Revocation time, Unix seconds; absent while active.")}},
                       {"id", "user_id", "name", "prefix", "created_at"});
  s["CreateAPIKeyRequest"] =
      object("A new API key.", {{"name", label("Label; surrounding white space is dropped, blank is refused.")}},
             {"name"});
  s["CreateAPIKeyResponse"] = object(
      "A created key.", {{"api_key", ref("APIKey")}, {"token", str("The full key; shown only once.")}},
      {"api_key", "token"});
  s["SSHKey"] = object("An SSH public key.",
                       {{"id", str("Key id.")}, {"user_id", str("Owner.")}, {"name", str("Label.")},
                        {"public_key", str("The public key line.")},
                        {"created_at", integer("Creation time, Unix seconds.")}},
                       {"id", "user_id", "name", "public_key", "created_at"});
  s["CreateSSHKeyRequest"] = object(
      "A new SSH public key.",
      {{"name", label("Label; surrounding white space is dropped, blank is refused.")},
       {"public_key", with(str("One complete public key line (type, base64 key, optional comment); surrounding "
                               "white space is dropped."),
                           {{"pattern", kSSHKeyPattern}, {"example", "ssh-ed25519 AAAAC3Nza... me@laptop"}})}},
      {"name", "public_key"});
  s["GuestFile"] = object("A file given to the guest's provisioner.",
                          {{"name", str("File name.")}, {"content", str("Content.")}}, {"name"});
  // Serves both as part of VMManifest, an answer, and as part of CreateVMParams, a request.
  // Nothing is required, so a caller can send just the keys it wants to set; a required key added
  // for one side would bind the other too.
  s["GuestSetup"] = object("First-boot provisioning of a VM.",
                           {{"provisioner", str("\"cloud-init\" or \"ignition\".")},
                            {"mode", str("\"raw\" or a structured mode of the provisioner.")},
                            {"hostname", str("Guest host name.")}, {"raw", str("The user's own document, raw mode.")},
                            {"files", listOf(ref("GuestFile"), "Files for the provisioner.")}});
  s["GuestCapability"] = object("A provisioning capability of an image.",
                                {{"provisioner", str("\"cloud-init\" or \"ignition\".")},
                                 {"raw", boolean("Whether raw documents are accepted.")}},
                                {"provisioner", "raw"});
  s["VMInterface"] = object("A network interface of a VM.",
                            {{"id", with(str("Interface name."), {{"example", "net0"}})},
                             {"network", str("Network id or \"user\".")}, {"mac", str("MAC address; absent: derived.")},
                             {"addresses", strList("Static addresses in CIDR form.")},
                             {"gateway", str("Default gateway.")}, {"nameservers", strList("DNS servers.")}},
                            {"id"});
  s["VMDisk"] = object("A data disk of a VM.",
                       {{"id", with(str("Disk id (UUID), also its file name."), {{"format", "uuid"}})},
                        {"name", str("Disk name.")}, {"size_gib", integer("Size in GiB.")}},
                       {"id", "name", "size_gib"});
  // USB vendor and product ids are 16-bit numbers, hence the upper bound of 65535 (0xFFFF). They
  // are given as plain integers, not as the hexadecimal text in which they are usually printed.
  s["VMUSBAssignment"] = object("A USB device assigned to a VM.",
                                {{"vendor_id", with(integer("USB vendor id."), {{"minimum", 0}, {"maximum", 65535}})},
                                 {"product_id", with(integer("USB product id."), {{"minimum", 0}, {"maximum", 65535}})},
                                 {"serial", str("Serial number.")}, {"product", str("Product name.")}},
                                {"vendor_id", "product_id"});
  // The five required keys are the ones without an "absent when empty" rule. disk_size_gib has no
  // minimum here since 0 stands for a VM without a boot disk, whereas CreateVMParams asks for at
  // least 1.
  s["VMManifest"] = object(
      "A VM's settings. Empty lists and texts are left out.",
      {{"interfaces", listOf(ref("VMInterface"), "Network interfaces.")},
       {"isos", strList("Media ids of attached ISOs.")},
       {"boot_order", strList("\"disk\", \"disk:<id>\" or \"iso:<id>\" entries.")},
       {"disks", listOf(ref("VMDisk"), "Data disks.")},
       {"usb", listOf(ref("VMUSBAssignment"), "Assigned USB devices.")},
       {"guest_setup", ref("GuestSetup")},
       {"id", str("VM id.")},
       {"name", str("VM name.")},
       {"image", str("Catalog key or disk image id of the boot disk.")},
       {"cpus", integer("Virtual CPUs.")},
       {"memory_mib", integer("Memory in MiB.")},
       {"disk_size_gib", integer("Boot disk size in GiB; 0: no boot disk.")},
       {"network", str("Network of the single-interface form.")},
       {"addresses", strList("Addresses of the single-interface form.")},
       {"gateway", str("Gateway of the single-interface form.")},
       {"nameservers", strList("DNS servers of the single-interface form.")},
       {"ssh_keys", strList("SSH public keys provisioned into the guest.")},
       {"tags", strList("Free-form tags.")},
       {"autostart", boolean("Start with the daemon.")}},
      {"id", "name", "cpus", "memory_mib", "disk_size_gib"});
  // All four keys are required, so a missing value is sent as 0 instead of being left out: a
  // stopped VM has pid 0. Clients should go by "phase" and need not test whether a key exists.
  s["VMView"] = object("A VM with its live state.",
                       {{"manifest", ref("VMManifest")},
                        {"phase", with(str("Live phase."), {{"enum", {"running", "stopped"}}})},
                        {"pid", integer("QEMU process id while running; 0 when stopped.")},
                        {"boot_time", integer("Start time, Unix seconds; 0 when unknown.")}},
                       {"manifest", "phase", "pid", "boot_time"});
  // Also the "spec" of Template and TemplateRequest, so a key made required here becomes required
  // in stored templates as well. That image and isos exclude each other is said in words only; a
  // request with both, or with neither, still passes this schema.
  s["CreateVMParams"] = object(
      "Settings of a new VM.",
      {{"name", with(str("VM name."), {{"minLength", 1}, {"maxLength", 63}, {"example", "web1"}})},
       {"image", with(str("Catalog key or \"media:<id>\" from listImages; not with isos."), {{"example", "debian-12"}})},
       {"isos", strList("Media ids of ISOs; exactly one for an installation.")},
       {"boot_order", strList("\"disk\", \"disk:<id>\" or \"iso:<id>\" entries.")},
       {"cpus", with(integer("Virtual CPUs."), {{"minimum", 1}, {"example", 2}})},
       {"memory_mib", with(integer("Memory in MiB."), {{"minimum", 64}, {"example", 2048}})},
       {"disk_size_gib", with(integer("Boot disk size in GiB."), {{"minimum", 1}, {"example", 20}})},
       {"network", str("Network id, or \"user\" (the default).")},
       {"addresses", strList("Static addresses in CIDR form.")},
       {"gateway", str("Default gateway.")},
       {"nameservers", strList("DNS servers.")},
       {"tags", strList("Free-form tags.")},
       {"autostart", boolean("Start with the daemon.")},
       {"disks", listOf(object("A data disk.", {{"name", str("Disk name.")},
                                                {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}}),
                        "Extra data disks.")},
       {"interfaces", with(listOf(ref("InterfaceParams"), "Network interfaces; an empty list creates none."),
                           {{"maxItems", 32}})},
       {"guest_setup", ref("GuestSetup")}},
      {"name", "cpus", "memory_mib", "disk_size_gib"});
  // No key is required, since a left-out key means "keep the value". An empty list is therefore
  // different from a missing one: "tags": [] clears the tags, while no "tags" key leaves them
  // alone.
  s["UpdateHardwareParams"] = object(
      "Hardware changes; left-out keys keep their values.",
      {{"name", str("New name.")}, {"autostart", boolean("Start with the daemon.")},
       {"cpus", with(integer("Virtual CPUs."), {{"minimum", 1}})},
       {"memory_mib", with(integer("Memory in MiB."), {{"minimum", 64}})},
       {"disk_size_gib", with(integer("Boot disk size in GiB; never smaller."), {{"minimum", 1}})},
       {"tags", strList("Tags; an empty list clears them.")}});
  s["GuestSetupParams"] = object(
      "First-boot provisioning changes.",
      {{"provisioner", str("cloud-init or ignition.")}, {"mode", str("Provisioning mode.")},
       {"hostname", str("Guest host name.")}, {"addresses", strList("Addresses in CIDR form.")},
       {"gateway", str("Gateway.")}, {"nameservers", strList("DNS servers.")},
       {"files", listOf(ref("GuestFile"), "Files for the provisioner.")}});
  // The reading side of GuestSetupParams. Here every key is required, so a client finds empty
  // values and not missing keys. "provisioning" exists only on this side; sending the whole answer
  // back as a change would fail, because GuestSetupParams refuses keys it does not list.
  s["GuestSetupView"] = object(
      "A VM's provisioning settings and what its image supports.",
      {{"provisioner", str("\"cloud-init\" or \"ignition\".")}, {"mode", str("Provisioning mode.")},
       {"hostname", str("Guest host name.")}, {"addresses", strList("Addresses in CIDR form.")},
       {"gateway", str("Gateway.")}, {"nameservers", strList("DNS servers.")},
       {"files", listOf(ref("GuestFile"), "Files for the provisioner.")},
       {"provisioning", listOf(ref("GuestCapability"), "What the VM's image supports.")}},
      {"provisioner", "mode", "hostname", "addresses", "gateway", "nameservers", "files", "provisioning"});
  // Shared by addVMInterface, updateVMInterface and the interfaces list of CreateVMParams. A
  // required key would apply to all three, so none is marked.
  s["InterfaceParams"] = object("A VM network interface.",
                                {{"id", with(str("Interface id."), {{"example", "net0"}})},
                                 {"network", str("Network id or \"user\".")},
                                 {"mac", with(str("MAC address."), {{"example", "02:00:00:12:34:56"}})}});
  // One record for addDisk, growDisk and replaceDisk, holding the keys of all three. Which of them
  // a call needs is not expressed here, since a key required for one would be demanded of the
  // others.
  s["DiskParams"] = object("A VM disk.", {{"image_id", str("Disk image media id.")}, {"id", str("Disk id.")},
                                          {"name", str("Disk name.")},
                                          {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}});
  s["USBParams"] = object("A USB device selection.",
                          {{"device_id", str("Device id from listUSBDevices.")},
                           {"fingerprint", str("Device fingerprint from listUSBDevices.")},
                           {"attachment_id", str("Attachment id.")}, {"assignment_key", str("Assignment key.")}});
  s["USBInventory"] = object("The host's USB devices.",
                             {{"devices", listOf(openObject("A USB device."), "Devices.")},
                              {"supported", boolean("Whether pass-through works here.")},
                              {"reason", str("Why not, when unsupported.")}});
  s["USBAttachment"] = object("A device attached or assigned to a VM.",
                              {{"assignment_key", str("Assignment key.")}, {"id", str("Attachment id.")},
                               {"vm_id", str("VM id.")}, {"vm_name", str("VM name.")},
                               {"device", openObject("The device.")}, {"state", str("State.")},
                               {"reason", str("Why, for a problem state.")}});
  s["SnapshotParams"] = object("A new snapshot.", {{"tag", str("Snapshot name.")},
                                                   {"include_ram", boolean("Save the memory too.")}});
  s["Snapshot"] = object("A snapshot.", {{"tag", str("Name.")}, {"created_at", str("Creation time.")},
                                         {"has_ram", boolean("Memory included.")},
                                         {"size_bytes", integer("Size in bytes.")}});
  s["BackupInfo"] = object("A backup.", {{"timestamp", str("Backup id (its time).")}, {"vm_name", str("VM name.")},
                                         {"disks", strList("Disks backed up.")}, {"live", boolean("Taken while running.")},
                                         {"consistent", boolean("File systems were frozen.")},
                                         {"size_bytes", integer("Size in bytes.")},
                                         {"created_at", str("Creation time.")}});
  // The writable part of BackupSchedule. vm_id and last_run_at are missing here, and unlisted keys
  // are refused, so a client that edits the answer of getBackupSchedule must drop those two before
  // it sends the rest back.
  s["ScheduleParams"] = object(
      "Backup schedule changes.",
      {{"enabled", boolean("Scheduled backups on.")},
       {"interval_hours", with(integer("Hours between backups."), {{"minimum", 1}})},
       {"keep_last", with(integer("Newest backups kept; 0 disables the rule."), {{"minimum", 0}})},
       {"keep_daily", with(integer("Daily backups kept."), {{"minimum", 0}})},
       {"keep_weekly", with(integer("Weekly backups kept."), {{"minimum", 0}})},
       {"keep_monthly", with(integer("Monthly backups kept."), {{"minimum", 0}})},
       {"keep_yearly", with(integer("Yearly backups kept."), {{"minimum", 0}})}});
  s["BackupSchedule"] = object(
      "A VM's backup schedule and retention rules.",
      {{"vm_id", str("VM id.")}, {"enabled", boolean("Scheduled backups on.")},
       {"interval_hours", integer("Hours between backups.")}, {"keep_last", integer("Newest backups kept.")},
       {"keep_daily", integer("Daily backups kept.")}, {"keep_weekly", integer("Weekly backups kept.")},
       {"keep_monthly", integer("Monthly backups kept.")}, {"keep_yearly", integer("Yearly backups kept.")},
       {"last_run_at", integer("Last scheduled run, Unix seconds; 0: never.")}});
  // This record and the two after it hold options that can all be left out. operation() lists the
  // three by name to mark their bodies as not required; a key made required here would contradict
  // that, so change both together.
  s["RestoreRequest"] = object("Restore options.", {{"as_new", boolean("Restore as a new VM.")}});
  s["VMRebootRequest"] = object("Reboot options.", {{"force", boolean("Reset without asking the guest.")}});
  s["HostPowerRequest"] = object("Host power options.", {{"force", boolean("Skip the clean VM shutdown.")}});
  // updateMedia uses this record both as its request and as its answer, so every key added here is
  // something that callers can set as well as read.
  s["MediaSettings"] = object("A VM's media.", {{"isos", strList("Attached ISO media ids.")},
                                                {"boot_order", strList("Boot order entries.")}});
  s["CreateMediaRequest"] = object("An empty disk image.",
                                   {{"name", str("Name.")}, {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}},
                                   {"name", "size_gib"});
  s["Media"] = object("An ISO or disk image.", {{"id", str("Media id.")}, {"name", str("Name.")},
                                                {"kind", with(str("Kind."), {{"enum", {"iso", "image"}}})},
                                                {"size_gib", integer("Size in GiB.")},
                                                {"in_use", boolean("Used by a VM.")}});
  // The property name "file" is the name of the form field, and operation() repeats it in the
  // "upload" hint. Clients build the multipart body from either place, so the two must agree.
  s["Upload"] = object("A multipart upload.", {{"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"},
                                                         {"description", "The file."}}}},
                       {"file"});
  s["DiskView"] = object("A disk file.", {{"boot_first", boolean("Boots first.")}, {"disk_id", str("Disk id.")},
                                          {"name", str("Name.")}, {"kind", str("Kind.")}, {"vm_id", str("VM id.")},
                                          {"vm_name", str("VM name.")}, {"path", str("File path.")},
                                          {"size_bytes", integer("Bytes used.")},
                                          {"capacity_gib", integer("Capacity in GiB.")},
                                          {"orphaned", boolean("Belongs to no VM.")}});
  s["StorageStats"] = object("Disk store space.", {{"path", str("Store path.")}, {"total_bytes", integer("Total.")},
                                                   {"free_bytes", integer("Free.")}, {"used_bytes", integer("Used.")},
                                                   {"disks_bytes", integer("Used by disks.")},
                                                   {"disk_count", integer("Disks.")}});
  s["HostInfo"] = object("The host.", {{"cpus", integer("CPU count.")}, {"memory_bytes", integer("Memory in bytes.")}},
                         {"cpus", "memory_bytes"});
  s["HostPort"] = object("A host interface.", {{"device", str("Device name.")}, {"hardware_port", str("Hardware label.")},
                                               {"up", boolean("Link up.")}, {"addresses", strList("Addresses.")}});
  s["CatalogImage"] = object("A catalog image.",
                             {{"id", str("Catalog key.")}, {"distro", str("Distribution.")},
                              {"version", str("Version.")}, {"arch", str("Architecture.")},
                              {"display_name", str("Name.")}, {"description", str("Description.")},
                              {"tags", strList("Tags.")}, {"downloaded", boolean("Cached.")},
                              {"size_bytes", integer("Size of the cached file in bytes; 0 when not cached.")},
                              {"provisioning", listOf(ref("GuestCapability"), "Provisioners the image supports.")}},
                             {"id", "distro", "version", "arch", "display_name", "description", "tags", "downloaded",
                              "size_bytes", "provisioning"});
  s["MACSuggestion"] = object("A MAC address.", {{"oui", str("Configured prefix.")}, {"mac", str("Suggested address.")}});
  s["MetricPoint"] = object("A metric sample.", {{"ts", integer("Time.")}, {"cpu_percent", number("CPU use in percent.")},
                                                 {"memory_bytes", integer("Memory used.")},
                                                 {"memory_total", integer("Memory total.")},
                                                 {"rx_bytes", integer("Bytes received.")},
                                                 {"tx_bytes", integer("Bytes sent.")},
                                                 {"rx_bytes_ps", number("Bytes received per second.")},
                                                 {"tx_bytes_ps", number("Bytes sent per second.")}});
  // The answer form of a network: what the user asked for, and under "owned" and the "applied_"
  // keys what apply did. The list of modes is written out again in CreateNetworkParams, so a new
  // mode has to be added in both.
  s["NetworkManifest"] = object(
      "A virtual network, with what apply did on the host.",
      {{"id", str("Network id.")},
       {"name", str("Name.")},
       {"mode", with(str("Mode."), {{"enum", {"bridge", "switch", "bridged", "vmnet-bridged", "user", "vlan"}}})},
       {"uplink", str("Host interface (bridged modes).")},
       {"parent", str("Parent interface (vlan).")},
       {"tag", integer("VLAN tag (vlan).")},
       {"group", str("Multicast group and port (switch).")},
       {"address", str("Host IPv4 CIDR on the bridge.")},
       {"device", str("The native bridge or VLAN interface in use.")},
       {"members", strList("Member interfaces.")},
       {"vlans", listOf(ref("VLANParams"), "VLANs joined to the bridge.")},
       {"owned", boolean("Apply created the device and destroys it with the network.")},
       {"applied_vlans", listOf(ref("VLANParams"), "VLAN interfaces apply resolved.")},
       {"applied_address", str("The address apply set on the bridge.")},
       {"applied_members", strList("Interfaces apply joined to the bridge.")}},
      {"id", "name", "mode"});
  // Used in requests and in answers alike, which is why it also carries the keys that apply fills
  // in. The tag range is that of IEEE 802.1Q: the field has 12 bits, and of its values 0 to 4095
  // the first and the last are reserved.
  s["VLANParams"] = object("A VLAN to create on a parent interface and join to the bridge.",
                           {{"parent", str("Parent interface.")},
                            {"tag", with(integer("VLAN tag."), {{"minimum", 1}, {"maximum", 4094}})},
                            {"device", str("The VLAN interface, as apply recorded it.")},
                            {"borrowed", boolean("The VLAN interface existed before.")}},
                           {"parent", "tag"});
  // Only the name is required: a request without "mode" means "bridge", as the default says.
  // updateNetwork takes this same record to replace the settings, so it needs the name as well.
  s["CreateNetworkParams"] = object(
      "A network's settings.",
      {{"name", str("Name; \"user\" and names starting \"vmnet-\" are reserved.")},
       {"mode", with(str("Mode."), {{"enum", {"bridge", "switch", "bridged", "vmnet-bridged", "user", "vlan"}},
                                    {"default", "bridge"}})},
       {"uplink", str("Host interface (bridged modes).")}, {"parent", str("Parent interface (vlan).")},
       {"tag", with(integer("VLAN tag."), {{"minimum", 1}, {"maximum", 4094}})},
       {"address", str("Host IPv4 CIDR (bridge mode).")}, {"device", str("Existing bridge to borrow.")},
       {"members", strList("Member interfaces.")},
       {"vlans", listOf(ref("VLANParams"), "VLANs to create and join.")}},
      {"name"});
  s["Template"] = object("A VM template.", {{"id", str("Template id.")}, {"name", str("Name.")},
                                            {"description", str("Description.")}, {"spec", ref("CreateVMParams")}});
  s["TemplateRequest"] = object("A template's settings.",
                                {{"name", with(str("Unique name."), {{"minLength", 1}, {"maxLength", 63}})},
                                 {"description", str("Description.")}, {"spec", ref("CreateVMParams")}},
                                {"name", "spec"});
  // Each override repeats the lower bound of the same key in CreateVMParams (1 CPU, 64 MiB, 1
  // GiB). The name is the one required key. Raise or lower a bound in both records, or a template
  // could be used to ask for values that a direct creation refuses by its schema.
  s["TemplateInstanceParams"] = object(
      "A VM from a template.",
      {{"name", with(str("VM name."), {{"minLength", 1}, {"maxLength", 63}})},
       {"cpus", with(integer("Override."), {{"minimum", 1}})},
       {"memory_mib", with(integer("Override, MiB."), {{"minimum", 64}})},
       {"disk_size_gib", with(integer("Override, GiB."), {{"minimum", 1}})},
       {"autostart", boolean("Override.")}},
      {"name"});
  // "available" is the only required key at the top level so that {"available": false} alone is a
  // valid answer. The nested records are written in place because they are used just here; each
  // has its own required list, which applies only when that part is present.
  s["GuestAgentResponse"] = object(
      "Guest agent information; empty details are left out.",
      {{"available", boolean("Whether the agent answered; nothing else is sent when false.")},
       {"version", str("Agent version.")},
       {"hostname", str("Guest host name.")},
       {"os", object("Operating system.",
                     {{"id", str("Id.")}, {"name", str("Name.")}, {"pretty_name", str("Display name.")},
                      {"version", str("Version.")}, {"version_id", str("Version id.")},
                      {"kernel_release", str("Kernel release.")}, {"kernel_version", str("Kernel version.")},
                      {"machine", str("Machine.")}})},
       {"interfaces",
        listOf(object("A guest interface.",
                      {{"name", str("Name.")}, {"hardware_address", str("MAC address.")},
                       {"ip_addresses", listOf(object("An address.", {{"address", str("Address.")},
                                                                      {"type", str("\"ipv4\" or \"ipv6\".")},
                                                                      {"prefix", integer("Prefix length.")}},
                                                      {"address", "type", "prefix"}),
                                               "Addresses.")}},
                      {"name"}),
               "Network interfaces.")},
       {"filesystems", listOf(object("A mounted file system.",
                                     {{"name", str("Device.")}, {"mountpoint", str("Mount point.")},
                                      {"type", str("Type.")}, {"total_bytes", integer("Size.")},
                                      {"used_bytes", integer("Used.")}},
                                     {"name", "mountpoint", "type", "total_bytes", "used_bytes"}),
                              "File systems.")}},
      {"available"});
  // Left open, so any key passes and nothing about the content is promised. The request record
  // that follows is closed, and a key unknown to it is refused.
  s["TLSView"] = openObject("TLS settings and certificate state.");
  s["TLSUpdate"] = object(
      "TLS changes.",
      {{"mode", str("Certificate source.")}, {"cert_pem", str("Certificate.")}, {"key_pem", str("Private key.")},
       {"acme", with(object("ACME settings.",
                            {{"directory", str("Directory URL.")}, {"email", str("Account e-mail.")},
                             {"domains", strList("Domains.")}, {"http_addr", str("Challenge listener address.")},
                             {"ca_pem", str("PEM bundle of a private CA.")}, {"eab_kid", str("EAB key id.")},
                             {"eab_key", str("EAB key.")}}),
                     {{"type", {"object", "null"}}})}});
  return s;
}

// Advice for the whole API, placed in the document's top-level x-kiln object. It names operations
// by id in running text, and nothing compares those names with the tables, so a renamed operation
// has to be changed here by hand.
constexpr std::string_view kInstructions =
    "Start from currentUser, hostInfo and listVMs to learn who you are, what the host offers and what exists. "
    "Before creating anything, discover catalog keys (listCatalog, listImages), networks (listNetworks) and media "
    "(listMedia). Memory is given in MiB and disk sizes in GiB. A 202 answer is a queued job: follow it with waitJob "
    "or getJob, and treat only the state \"succeeded\" as completion. Do not repeat a mutation because a wait was "
    "interrupted; look the job up instead. Verify backups by listing them. Prefer shutdownVM to stopVM. Host power "
    "actions end the connection. Every failure answers {\"error\": text}. 401 means that the credential presented "
    "was not accepted (the bearer token or API key, or the password sent to handleLogin or as changePassword's "
    "current_password): fix that credential, do not retry as it is. 403 means that the role is insufficient, 501 "
    "that the operation is not implemented yet, 503 that the server cannot serve it now (retry later). These "
    "descriptions never authorise anything.";

// Decides three things that must agree: the wording of the 400 cause, the body type
// multipart/form-data and the transport "multipart". A new upload operation must be added here and
// also needs its own "upload" hint in operation(), which is chosen by id.
bool isUpload(std::string_view id) { return id == "uploadISO" || id == "uploadImage"; }

ordered_json errorContent() { return {{"application/json", {{"schema", ref("ErrorResponse")}}}}; }

// An error answer: its causes joined into one sentence, then the advice.
ordered_json errorResponse(const std::vector<std::string>& causes, std::string_view lead, std::string_view advice) {
  // For listJobs, if its path has no parameter, this gives "The request was refused as it stands:
  // no Host header on an HTTP/1.1 request; a query parameter out of its documented range; a state
  // outside the listed values. Fix the request; ...". With no causes the text would be just the
  // lead and a full stop, so callers pass at least one.
  std::string text(lead);
  for (size_t i = 0; i < causes.size(); ++i) text += (i ? "; " : "") + causes[i];
  text += ".";
  if (!advice.empty()) text += " " + std::string(advice);
  return {{"description", text}, {"content", errorContent()}};
}

bool hasPathParameter(const RouteInfo& route) { return route.path.find('{') != std::string_view::npos; }
// Tells which operations count against the limit on live streams: all WebSocket routes, and
// waitJob, which is an event stream over plain HTTP and so cannot be recognised by its access
// kind.
bool streams(const RouteInfo& route) { return route.access == Access::WebSocket || route.operationId == "waitJob"; }

// Every answer of an operation: its success, then each error status with
// its causes. Causes shared by a kind of operation (its access, a body, a
// path parameter, a queued job, a live stream) are derived here; what one
// operation adds comes from kErrorNotes.
ordered_json responses(const RouteInfo& route, const OperationDoc& doc, bool built, bool takesQuery) {
  const std::string_view id = route.operationId;
  const bool job = doc.status == 202;
  // WebSocket routes do not count as authenticated: their token travels in the first message,
  // after the 101, so a bad token cannot be reported as HTTP 401 and the account-store cause of
  // 503 is not listed for them either.
  const bool authenticated = route.access == Access::User || route.access == Access::Admin;
  const bool webSocket = route.access == Access::WebSocket;
  // Gathers this operation's notes by status. Reading a status with [] adds an empty list when
  // there is none, which does no harm because the later steps test whether the list is empty, not
  // whether the key exists.
  std::map<int, std::vector<std::string>> causes;
  for (const auto& note : kErrorNotes)
    if (note.id == id) causes[note.status].emplace_back(note.text);

  ordered_json out = ordered_json::object();
  std::string status = std::to_string(doc.status);
  // This test has to come before the one for an empty response: WebSocket rows have no response
  // record either and would otherwise be described as "Done; no body."
  if (doc.status == 101) {
    out[status] = {{"description", "Switching to the WebSocket protocol."}};
  } else if (doc.response.empty()) {
    out[status] = {{"description", "Done; no body."}};
  } else if (doc.response == "png") {
    // The same content is used for the whole image (200) and for a part of it (206). The answers
    // to conditional and range requests are listed here because the screenshot is the one response
    // in the table that has them.
    ordered_json png = {{"image/png", {{"schema", {{"type", "string"}, {"contentMediaType", "image/png"}}}}}};
    out[status] = {{"description", "The screenshot."}, {"content", png}};
    out["206"] = {{"description", "The part of the screenshot that Range asked for."}, {"content", png}};
    out["304"] = {{"description", "Not modified since If-Modified-Since; no body."}};
    out["416"] = {{"description", "Range lies outside the screenshot; no body."}};
  } else if (doc.response == "sse") {
    // OpenAPI can describe the stream as a whole only as a string. The schema of each event
    // therefore goes into the extension "x-kiln-events", keyed by event name, where a generator
    // that knows it can find the Job record behind each "data:" line.
    ordered_json events = ordered_json::object();
    events["update"] = {{"description", "The job changed while it runs (the first event is its state when the "
                                        "wait began)."},
                        {"schema", ref("Job")}};
    events["done"] = {{"description", "The job ended; the last event of the stream, with the job's logs."},
                      {"schema", ref("Job")}};
    out[status] = {
        {"description",
         "Server-sent events: each is an \"event:\" line (\"update\" or \"done\") and one \"data:\" line holding the "
         "Job as JSON, ended by an empty line. Lines starting with \":\" (\": ping\") keep the connection alive and "
         "carry nothing. The stream ends after \"done\"."},
        {"content",
         {{"text/event-stream",
           {{"schema", {{"type", "string"}, {"description", "The event stream."}}}, {"x-kiln-events", events}}}}}};
  } else {
    std::string_view what = job ? "The queued job."
                            : id == "changePassword"
                                ? "The password was changed: a new session token (earlier tokens no longer work)."
                                : "Success.";
    // Reached by every row whose response is a record, a list of records or "text[]". For getVM
    // this writes {"description": "Success.", "content": {"application/json": {"schema": {"$ref":
    // "#/components/schemas/VMView"}}}} under "200".
    out[status] = {{"description", what}, {"content", {{"application/json", {{"schema", schemaFor(doc.response)}}}}}};
  }

  // 400: the request as it stands cannot be served.
  std::vector<std::string> bad = {"no Host header on an HTTP/1.1 request"};
  if (hasPathParameter(route)) bad.emplace_back("a path parameter that is not valid UTF-8 once decoded");
  if (webSocket) bad.emplace_back("an unsupported WebSocket version or a malformed Sec-WebSocket-Key");
  if (!doc.request.empty())
    bad.emplace_back(isUpload(id) ? "a body that is not the documented multipart form"
                                  : "a body that is not one JSON object of the documented keys and types (malformed "
                                    "JSON, an unknown key, a wrong type or a value out of range)");
  if (takesQuery) bad.emplace_back("a query parameter out of its documented range");
  // The strings are moved out, so causes[400] must not be read again after this point. The same
  // holds for causes[401] in the authenticated branch below.
  for (auto& c : causes[400]) bad.push_back(std::move(c));
  out["400"] = errorResponse(bad, "The request was refused as it stands: ",
                             "Fix the request; sending it unchanged fails again.");

  if (authenticated) {
    std::vector<std::string> cred = {"no bearer token, or a session token or API key that is invalid, expired or "
                                     "revoked (sign in again with handleLogin, or use a valid API key)"};
    for (auto& c : causes[401]) cred.push_back(std::move(c));
    out["401"] = errorResponse(cred, "The credential presented was not accepted: ", "");
  } else if (!causes[401].empty()) {
    out["401"] = errorResponse(causes[401], "The credential presented was not accepted: ", "");
  }
  if (route.access == Access::Admin)
    out["403"] = errorResponse({"the admin role is required; viewers may only read"}, "Refused: ", "");
  // Writes the same key as the admin branch before it. The two cannot collide, as a route has one
  // access kind. For a WebSocket the 403 concerns the Origin header of the handshake, not the
  // caller's role.
  if (webSocket)
    out["403"] = errorResponse({"the request's Origin is not this server (a page of another site may not open it)"},
                               "Refused: ", "");
  // These notes are complete sentences, so they are joined with a space and do not go through
  // errorResponse(), which would add a lead and a second full stop. Most operations have no such
  // note and so show neither status.
  for (int code : {404, 409}) {
    if (causes[code].empty()) continue;
    std::string text;
    for (const auto& c : causes[code]) text += (text.empty() ? "" : " ") + c;
    out[std::to_string(code)] = {{"description", text}, {"content", errorContent()}};
  }
  if (!doc.request.empty())
    out["413"] = errorResponse({"the request body is larger than the server accepts"}, "Refused: ", "");
  // A plain HTTP request to a WebSocket route gets 426, and HTTP asks such an answer to name the
  // protocol in an Upgrade header. The header is added after errorResponse() because that helper
  // builds only a description and a body.
  if (webSocket) {
    ordered_json upgrade = errorResponse({"this route only answers a WebSocket handshake (Connection: Upgrade, "
                                          "Upgrade: websocket)"},
                                         "Not a WebSocket upgrade: ", "");
    upgrade["headers"] = {{"Upgrade", {{"description", "\"websocket\"."}, {"schema", {{"type", "string"}}}}}};
    out["426"] = upgrade;
  }
  if (!causes[429].empty()) {
    ordered_json limited = errorResponse(causes[429], "Refused: ", "");
    limited["headers"] = {{"Retry-After", {{"description", "Seconds to wait."}, {"schema", {{"type", "integer"}}}}}};
    out["429"] = limited;
  }
  out["500"] = errorResponse({"an unexpected server failure"}, "Failed: ",
                             "The body says only \"internal server error\"; the server's log has the details.");
  // `built` comes from the caller's `handled` function. The success answer stays in the document
  // beside the 501, so clients can already see what the operation will return.
  if (!built)
    out["501"] = errorResponse({"this build has no module for the operation"}, "Not implemented yet: ", "");

  // 503: the server cannot serve the request now.
  std::vector<std::string> busy;
  if (authenticated) busy.emplace_back("the account store failed (\"authentication unavailable\")");
  if (job) busy.emplace_back("the job queue is unavailable or refused the job");
  if (id == "listJobs") busy.emplace_back("the job store failed");
  if (id == "waitJob" || id == "streamJobs" || id == "streamEvents")
    busy.emplace_back("the job service is unavailable");
  // For waitJob this comes on top of the job service cause, so its 503 lists both reasons in one
  // sentence, separated by a semicolon.
  if (streams(route)) busy.emplace_back("the server already carries as many live streams as it allows");
  // Routes that may block run on a bounded pool of their own.
  if (route.mayBlock)
    busy.emplace_back("the pool for requests that may block is full (\"server busy\")");
  if (!busy.empty()) out["503"] = errorResponse(busy, "Unavailable for now: ", "Retry later.");
  return out;
}

ordered_json operation(const RouteInfo& route, const OperationDoc& doc, bool built) {
  ordered_json op;
  op["operationId"] = route.operationId;
  op["summary"] = route.operationId;
  // The braces make a list with one string, as OpenAPI wants for "tags"; assigning doc.tag without
  // them would give a bare string.
  op["tags"] = {doc.tag};
  bool job = doc.status == 202;
  // The final text is put together in fixed order: the row's text, the access sentence, the 501
  // notice, the job advice. For startVM on a built admin route it reads "Starts a VM. Needs the
  // admin role; viewers get 403. Answers 202 with a pending job: ...". Rows should not repeat what
  // is added here.
  std::string description(doc.description);
  // There is no default case, so an access kind added later gets no sentence here until it has a
  // case of its own. Compilers that check switches over enumerations can then point to this place.
  switch (route.access) {
    case Access::Public: description += " No authentication."; break;
    case Access::WebSocket: description += " Not usable over plain HTTP: it upgrades to a WebSocket."; break;
    case Access::User: description += " Any signed-in account (admin or viewer) may call it."; break;
    case Access::Admin: description += " Needs the admin role; viewers get 403."; break;
  }
  if (!built) description += " Not implemented yet: answers 501 until its module is built.";
  if (job)
    description += " Answers 202 with a pending job: follow it with waitJob (or getJob) until it is \"succeeded\" or "
                   "\"failed\".";
  op["description"] = description;

  ordered_json params = ordered_json::array();
  for (const auto& seg : split(route.path, '/')) {
    // The segment "{id}" has 4 characters, and substr(1, 2) leaves "id". The length is tested
    // first, so front() is not called on an empty segment, such as one in front of a leading
    // slash. Path parameters are always required in OpenAPI.
    if (seg.size() > 2 && seg.front() == '{')
      params.push_back({{"name", seg.substr(1, seg.size() - 2)},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}}}});
  }
  // Appends to `params` through the reference capture, so all calls must come before `params` is
  // copied into the operation and searched for query parameters below.
  auto query = [&](std::string_view name, ordered_json schema, std::string_view d) {
    params.push_back({{"name", name}, {"in", "query"}, {"required", false}, {"description", d}, {"schema", schema}});
  };
  if (route.operationId == "listDisks" || route.operationId == "listJobs") {
    query("page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}, "Page number.");
    query("page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 25}}, "Items per page.");
  }
  if (route.operationId == "listJobs") {
    // Wider than the "state" values of the Job record: the four real states are there, and the
    // remaining values exist only as filters. A new job state has to be added in both lists.
    query("state",
          {{"type", "string"},
           {"enum", {"", "all", "active", "completed", "pending", "running", "succeeded", "failed"}}},
          "State filter.");
    query("search", {{"type", "string"}}, "Search text.");
    query("focus", {{"type", "string"}}, "A job id whose page is wanted.");
  }
  if (route.operationId == "metricsHistory") {
    query("scope", {{"type", "string"}, {"enum", {"host", "vm", "interface"}}}, "What was measured.");
    query("target", {{"type", "string"}}, "\"host\", a VM id or an interface name.");
    query("range", {{"type", "string"}, {"enum", {"1h", "6h", "24h", "7d"}}, {"default", "1h"}}, "Time span.");
  }
  if (!params.empty()) op["parameters"] = params;

  if (!doc.request.empty()) {
    std::string_view media = isUpload(route.operationId) ? "multipart/form-data" : "application/json";
    // These three records hold nothing but options, so the call works without a body. Other bodies
    // are required even if their record has no required key: updateHardware must be sent at least
    // {}.
    bool optional = doc.request == "VMRebootRequest" || doc.request == "RestoreRequest" ||
                    doc.request == "HostPowerRequest";
    op["requestBody"] = {{"required", !optional}, {"content", {{media, {{"schema", schemaFor(doc.request)}}}}}};
  }

  // Must run after the last query() call. Each entry has an "in" key, which matters because
  // reading a missing key from a const JSON value is undefined. The result goes to responses(),
  // which cannot see the parameters itself.
  bool takesQuery = std::ranges::any_of(params, [](const ordered_json& p) { return p["in"] == "query"; });
  op["responses"] = responses(route, doc, built, takesQuery);
  // An empty list overrides the document-wide "security" entry; leaving the key out would mean
  // that the bearer token is needed. For WebSocket routes the token is part of the first message
  // and not of the HTTP request.
  if (route.access == Access::Public || route.access == Access::WebSocket) op["security"] = ordered_json::array();

  // Tells a client how the answer or the body travels. The first matching test wins, and what
  // matches none is plain JSON.
  std::string_view transport = "json";
  if (route.operationId == "handleLogin" || route.access == Access::WebSocket)
    transport = "unsupported";
  else if (route.operationId == "waitJob")
    transport = "sse";
  else if (isUpload(route.operationId))
    transport = "multipart";
  else if (route.operationId == "previewVM")
    transport = "image";
  // updateTLS is held back although its transport is "json", so "expose" cannot be worked out from
  // "transport" alone. Clients have to read both.
  bool expose = !(transport == "unsupported" || route.operationId == "updateTLS");
  // readOnly is taken from the method alone: a route with GET is marked as reading whatever it
  // does, so a route that changes something must use another method.
  ordered_json x = {{"expose", expose}, {"readOnly", route.method == "GET"}, {"transport", transport}};
  // Connects the two calls: take the field "id" from the 202 answer and pass it as the parameter
  // "id" of waitJob. A job answer {"id": "J1", ...} thus leads to waitJob with id J1. The names
  // must match the Job record and the path parameter of the waitJob route.
  if (job) x["wait"] = {{"operationId", "waitJob"}, {"parameter", "id"}, {"idField", "id"}};
  // How to read the result of the stream: wait for the event "done", then look at "state" in its
  // data; "failed" means that the work failed. Without this a client would take the HTTP status
  // 200, sent when the stream starts, for success.
  if (route.operationId == "waitJob")
    x["stream"] = {{"event", "done"}, {"stateField", "state"}, {"failureValue", "failed"}};
  // 10737418240 is 10 x 1073741824 bytes, the 10 GiB that the description in kOperations states in
  // words. The next hint's 68719476736 is 64 GiB in the same way. Size and file endings stand in
  // both places and must be changed together.
  if (route.operationId == "uploadISO")
    x["upload"] = {{"field", "file"}, {"extensions", {".iso"}}, {"maxBytes", 10737418240LL}};
  if (route.operationId == "uploadImage")
    x["upload"] = {{"field", "file"}, {"extensions", {".qcow2", ".img"}}, {"maxBytes", 68719476736LL}};
  op["x-kiln"] = x;
  return op;
}

// The answers of requests that reach no operation.
ordered_json sharedResponses() {
  // These go into components.responses. No operation refers to them, because a request with an
  // unknown path or method does not belong to one; they are there so that the two answers are
  // documented at all.
  ordered_json out = ordered_json::object();
  ordered_json notAllowed =
      errorResponse({"the path exists but not with this method"}, "Method not allowed: ", "Allow lists the methods it has.");
  notAllowed["headers"] = {{"Allow", {{"description", "The path's methods, comma-separated."},
                                      {"schema", {{"type", "string"}}}}}};
  out["MethodNotAllowed"] = notAllowed;
  out["RouteNotFound"] = errorResponse({"no operation has this path"}, "Not found: ", "");
  return out;
}

// Puts the parts together in the order in which they appear in the text. `handled` is called once
// for each documented route and must hold a function: calling an empty std::function throws.
std::string buildDocument(const std::function<bool(std::string_view)>& handled) {
  ordered_json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Kiln API"},
                 {"version", "1.0"},
                 {"description", "Manage kiln virtual machines, networks, disks, media, templates and jobs."}};
  // The three levels of braces matter: they give a list with one object, [{"url": "/"}], while two
  // would give a bare object. The same goes for "security" on the next line, whose name
  // "BearerAuth" must match the scheme defined under components.
  doc["servers"] = {{{"url", "/"}}};
  doc["security"] = {{{"BearerAuth", ordered_json::array()}}};
  doc["x-kiln"] = {{"version", 1}, {"instructions", kInstructions}};
  // Starts as an empty object so that "paths" is {} and not null should no route be added.
  ordered_json paths = ordered_json::object();
  for (const auto& route : routeTable()) {
    // Skipped by id before the lookup, since the row of this operation has an empty description
    // and tag and would give a useless entry.
    if (route.operationId == "serveOpenAPI") continue;
    const OperationDoc* d = docFor(route.operationId);
    if (!d) continue;  // every route is documented; the tests hold the two tables together
    std::string path = "/api" + std::string(route.path);
    // Routes that share a path end up in one object with a key per method, so GET and POST on the
    // same path stand side by side. OpenAPI wants the method names in lower case. `d` is used only
    // after the null test above.
    paths[path][asciiLower(route.method)] = operation(route, *d, handled(route.operationId));
  }
  doc["paths"] = paths;
  // The scheme is declared as an API key in the Authorization header, so its value is the whole
  // header, including the word "Bearer" and the space; the description says so because tools put
  // in an API key value as it is.
  doc["components"] = {
      {"securitySchemes",
       {{"BearerAuth",
         {{"type", "apiKey"},
          {"in", "header"},
          {"name", "Authorization"},
          {"description", "\"Bearer \" followed by a session token from handleLogin (POST /api/login) or an API key."}}}}},
      {"responses", sharedResponses()},
      {"schemas", schemas()}};
  // Indents by two spaces. dump() throws when a string is not valid UTF-8, so the texts in the
  // tables and the route paths have to be valid UTF-8.
  return doc.dump(2);
}

}  // namespace

// The one entry point. `handled` tells for an operation id whether the server has a handler; a
// false result adds the "Not implemented yet" sentence and the 501 answer but keeps the operation
// in the document. As nothing is cached, the text reflects what `handled` says at the time of the
// call.
std::string openAPIDocument(const std::function<bool(std::string_view operationId)>& handled) {
  return buildDocument(handled);
}

}  // namespace kiln::api
