#include "api/openapi.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "core/text.h"

namespace kiln::api {

namespace {

using nlohmann::ordered_json;

// How each operation is documented. `request` and `response` name schemas
// of the components: "X" is one record, "[X]" a list of them, "" none;
// "text[]" is a list of strings.
struct OperationDoc {
  std::string_view id;
  std::string_view tag;
  std::string_view description;  // what it does; role and follow-ups are added
  std::string_view request;
  int status;
  std::string_view response;
};

constexpr std::array kOperations = std::to_array<OperationDoc>({
    {"serveOpenAPI", "", "", "", 200, ""},  // the document itself is not an operation
    {"handleLogin", "login", "Signs in with a user name and password and returns a session token valid for 24 hours. Send it as \"Authorization: Bearer <token>\" on every other call. Repeated quick attempts from one address are refused with 429 and Retry-After.", "LoginRequest", 200, "LoginResponse"},
    {"consoleVM", "vms", "WebSocket bridge to a running VM's serial console. The first message must be {\"token\": session token}; afterwards binary messages carry console bytes both ways. The serial log is replayed first. Needs the admin role.", "", 101, ""},
    {"displayVM", "vms", "WebSocket bridge to a running VM's graphical display (VNC inside binary messages). The first message must be {\"token\": session token}; the server answers {\"type\":\"ready\"}. Needs the admin role.", "", 101, ""},
    {"hostConsole", "host", "WebSocket shell on the host, running as the daemon's user. The first message must be {\"token\": session token}; text messages {\"cols\",\"rows\"} resize the terminal, binary messages are input. Needs the admin role.", "", 101, ""},
    {"streamJobs", "events", "WebSocket stream of job changes: a \"snapshot\" of the job list, then one \"update\" per changed job. The first message must be {\"token\": session token}.", "", 101, ""},
    {"streamEvents", "events", "WebSocket stream of job changes plus \"invalidate\" notices naming resource lists that changed (vms, networks, media, ...). The first message must be {\"token\": session token}.", "", 101, ""},
    {"currentUser", "login", "Returns the signed-in account's user name and role. A good first call to learn what the credential may do.", "", 200, "CurrentUser"},
    {"changePassword", "login", "Changes the caller's own password; every session token issued before the change stops working.", "ChangePasswordRequest", 200, "StatusResponse"},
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

const OperationDoc* docFor(std::string_view id) {
  for (const auto& d : kOperations)
    if (d.id == id) return &d;
  return nullptr;
}

ordered_json ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

ordered_json schemaFor(std::string_view name) {
  if (name == "text[]") return {{"type", "array"}, {"items", {{"type", "string"}}}};
  if (name.size() > 2 && name.front() == '[')
    return {{"type", "array"}, {"items", ref(name.substr(1, name.size() - 2))}};
  return ref(name);
}

// Property helpers for the component schemas.
ordered_json str(std::string_view d) { return {{"type", "string"}, {"description", d}}; }
ordered_json integer(std::string_view d) { return {{"type", "integer"}, {"description", d}}; }
ordered_json boolean(std::string_view d) { return {{"type", "boolean"}, {"description", d}}; }
ordered_json strList(std::string_view d) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", d}};
}
ordered_json anyObject(std::string_view d) { return {{"type", "object"}, {"description", d}}; }
ordered_json with(ordered_json s, ordered_json extra) {
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}
ordered_json object(std::string_view description, ordered_json properties,
                    std::vector<std::string> required = {}) {
  ordered_json s = {{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

ordered_json schemas() {
  ordered_json s = ordered_json::object();
  s["ErrorResponse"] = object("Every failure's body.", {{"error", str("What went wrong.")}}, {"error"});
  s["StatusResponse"] = object("A plain acknowledgement.", {{"status", with(str("Outcome."), {{"example", "ok"}})}});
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
       {"error", str("The failure, for state \"failed\".")},
       {"result", str("The action's result, such as a new VM's id.")},
       {"logs", strList("Log lines; filled by getJob and the final wait event.")}},
      {"id", "action", "target", "state", "created_at", "logs"});
  auto page = [](std::string_view item, std::string_view d) {
    return object(d, {{"items", {{"type", "array"}, {"items", ref(item)}}},
                      {"page", with(integer("This page's number."), {{"minimum", 1}})},
                      {"page_size", with(integer("Items per page."), {{"minimum", 1}, {"maximum", 100}})},
                      {"total", with(integer("Items in all pages."), {{"minimum", 0}})},
                      {"total_pages", with(integer("Number of pages, at least 1."), {{"minimum", 1}})}});
  };
  s["JobPage"] = page("Job", "One page of jobs.");
  s["DiskPage"] = page("DiskView", "One page of disks.");
  s["LoginRequest"] = object("Sign-in credentials.", {{"username", str("User name.")}, {"password", str("Password.")}},
                             {"username", "password"});
  s["LoginResponse"] = object("A session token valid for 24 hours.", {{"token", str("Bearer token.")}});
  s["CurrentUser"] = object("The signed-in account.", {{"username", str("User name.")},
                                                        {"role", with(str("Role."), {{"enum", {"admin", "viewer"}}})}});
  s["ChangePasswordRequest"] =
      object("A password change.", {{"current_password", str("The current password.")},
                                    {"new_password", with(str("The new password."), {{"minLength", 8}})}},
             {"current_password", "new_password"});
  s["APIKey"] = object("An API key (without its secret text).",
                       {{"id", str("Key id.")}, {"user_id", str("Owner.")}, {"name", str("Label.")},
                        {"prefix", str("First 12 characters, for recognition.")},
                        {"created_at", integer("Creation time, Unix seconds.")},
                        {"last_used_at", integer("Last use, Unix seconds; absent when unused.")},
                        {"revoked_at", integer("Revocation time, Unix seconds; absent while active.")}});
  s["CreateAPIKeyRequest"] = object("A new API key.", {{"name", with(str("Label."), {{"minLength", 1}})}}, {"name"});
  s["CreateAPIKeyResponse"] =
      object("A created key.", {{"api_key", ref("APIKey")}, {"token", str("The full key; shown only once.")}});
  s["SSHKey"] = object("An SSH public key.", {{"id", str("Key id.")}, {"user_id", str("Owner.")}, {"name", str("Label.")},
                                              {"public_key", str("The public key line.")},
                                              {"created_at", integer("Creation time, Unix seconds.")}});
  s["CreateSSHKeyRequest"] = object(
      "A new SSH public key.",
      {{"name", with(str("Label."), {{"minLength", 1}})},
       {"public_key", with(str("A complete public key line."), {{"example", "ssh-ed25519 AAAAC3Nza... me@laptop"}})}},
      {"name", "public_key"});
  s["VMView"] = object("A VM with its live state.",
                       {{"manifest", anyObject("The VM's manifest.")},
                        {"phase", with(str("Live phase."), {{"enum", {"running", "stopped"}}})},
                        {"pid", integer("QEMU process id while running.")},
                        {"boot_time", integer("Start time, Unix seconds; 0 when unknown.")}});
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
       {"disks", {{"type", "array"}, {"description", "Extra data disks."},
                  {"items", object("A data disk.", {{"name", str("Disk name.")},
                                                    {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}})}}},
       {"interfaces", {{"type", "array"}, {"maxItems", 32}, {"items", ref("InterfaceParams")},
                       {"description", "Network interfaces; an empty list creates none."}}},
       {"guest_setup", anyObject("First-boot provisioning.")}},
      {"name", "cpus", "memory_mib", "disk_size_gib"});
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
       {"files", {{"type", "array"}, {"items", object("A file.", {{"name", str("Name.")}, {"content", str("Content.")}})}}}});
  s["GuestSetupView"] = anyObject("A VM's provisioning settings and capabilities.");
  s["InterfaceParams"] = object("A VM network interface.",
                                {{"id", with(str("Interface id."), {{"example", "net0"}})},
                                 {"network", str("Network id or \"user\".")},
                                 {"mac", with(str("MAC address."), {{"example", "02:00:00:12:34:56"}})}});
  s["DiskParams"] = object("A VM disk.", {{"image_id", str("Disk image media id.")}, {"id", str("Disk id.")},
                                          {"name", str("Disk name.")},
                                          {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}});
  s["USBParams"] = object("A USB device selection.",
                          {{"device_id", str("Device id from listUSBDevices.")},
                           {"fingerprint", str("Device fingerprint from listUSBDevices.")},
                           {"attachment_id", str("Attachment id.")}, {"assignment_key", str("Assignment key.")}});
  s["USBInventory"] = object("The host's USB devices.",
                             {{"devices", {{"type", "array"}, {"items", anyObject("A USB device.")}}},
                              {"supported", boolean("Whether pass-through works here.")},
                              {"reason", str("Why not, when unsupported.")}});
  s["USBAttachment"] = object("A device attached or assigned to a VM.",
                              {{"assignment_key", str("Assignment key.")}, {"id", str("Attachment id.")},
                               {"vm_id", str("VM id.")}, {"vm_name", str("VM name.")},
                               {"device", anyObject("The device.")}, {"state", str("State.")},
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
  s["ScheduleParams"] = object(
      "Backup schedule changes.",
      {{"enabled", boolean("Scheduled backups on.")},
       {"interval_hours", with(integer("Hours between backups."), {{"minimum", 1}})},
       {"keep_last", with(integer("Newest backups kept; 0 disables the rule."), {{"minimum", 0}})},
       {"keep_daily", with(integer("Daily backups kept."), {{"minimum", 0}})},
       {"keep_weekly", with(integer("Weekly backups kept."), {{"minimum", 0}})},
       {"keep_monthly", with(integer("Monthly backups kept."), {{"minimum", 0}})},
       {"keep_yearly", with(integer("Yearly backups kept."), {{"minimum", 0}})}});
  s["BackupSchedule"] = anyObject("A VM's backup schedule and retention rules.");
  s["RestoreRequest"] = object("Restore options.", {{"as_new", boolean("Restore as a new VM.")}});
  s["VMRebootRequest"] = object("Reboot options.", {{"force", boolean("Reset without asking the guest.")}});
  s["HostPowerRequest"] = object("Host power options.", {{"force", boolean("Skip the clean VM shutdown.")}});
  s["MediaSettings"] = object("A VM's media.", {{"isos", strList("Attached ISO media ids.")},
                                                {"boot_order", strList("Boot order entries.")}});
  s["CreateMediaRequest"] = object("An empty disk image.",
                                   {{"name", str("Name.")}, {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}},
                                   {"name", "size_gib"});
  s["Media"] = object("An ISO or disk image.", {{"id", str("Media id.")}, {"name", str("Name.")},
                                                {"kind", with(str("Kind."), {{"enum", {"iso", "image"}}})},
                                                {"size_gib", integer("Size in GiB.")},
                                                {"in_use", boolean("Used by a VM.")}});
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
  s["HostInfo"] = object("The host.", {{"cpus", integer("CPU count.")}, {"memory_bytes", integer("Memory in bytes.")}});
  s["HostPort"] = object("A host interface.", {{"device", str("Device name.")}, {"hardware_port", str("Hardware label.")},
                                               {"up", boolean("Link up.")}, {"addresses", strList("Addresses.")}});
  s["CatalogImage"] = object("A catalog image.", {{"id", str("Catalog key.")}, {"distro", str("Distribution.")},
                                                  {"version", str("Version.")}, {"arch", str("Architecture.")},
                                                  {"display_name", str("Name.")}, {"description", str("Description.")},
                                                  {"tags", strList("Tags.")}, {"downloaded", boolean("Cached.")},
                                                  {"size_bytes", integer("Size.")},
                                                  {"provisioning", str("Provisioner.")}});
  s["MACSuggestion"] = object("A MAC address.", {{"oui", str("Configured prefix.")}, {"mac", str("Suggested address.")}});
  s["MetricPoint"] = object("A metric sample.", {{"ts", integer("Time.")}, {"cpu_percent", {{"type", "number"}}},
                                                 {"memory_bytes", integer("Memory used.")},
                                                 {"memory_total", integer("Memory total.")},
                                                 {"rx_bytes", integer("Bytes received.")},
                                                 {"tx_bytes", integer("Bytes sent.")},
                                                 {"rx_bytes_ps", {{"type", "number"}}},
                                                 {"tx_bytes_ps", {{"type", "number"}}}});
  s["NetworkManifest"] = anyObject("A virtual network.");
  s["CreateNetworkParams"] = object(
      "A network's settings.",
      {{"name", str("Name; \"user\" and names starting \"vmnet-\" are reserved.")},
       {"mode", with(str("Mode."), {{"enum", {"bridge", "switch", "bridged", "vmnet-bridged", "user", "vlan"}},
                                    {"default", "bridge"}})},
       {"uplink", str("Host interface (bridged modes).")}, {"parent", str("Parent interface (vlan).")},
       {"tag", with(integer("VLAN tag."), {{"minimum", 1}, {"maximum", 4094}})},
       {"address", str("Host IPv4 CIDR (bridge mode).")}, {"device", str("Existing bridge to borrow.")},
       {"members", strList("Member interfaces.")},
       {"vlans", {{"type", "array"}, {"items", anyObject("A VLAN.")}}}},
      {"name"});
  s["Template"] = object("A VM template.", {{"id", str("Template id.")}, {"name", str("Name.")},
                                            {"description", str("Description.")}, {"spec", ref("CreateVMParams")}});
  s["TemplateRequest"] = object("A template's settings.",
                                {{"name", with(str("Unique name."), {{"minLength", 1}, {"maxLength", 63}})},
                                 {"description", str("Description.")}, {"spec", ref("CreateVMParams")}},
                                {"name", "spec"});
  s["TemplateInstanceParams"] = object(
      "A VM from a template.",
      {{"name", with(str("VM name."), {{"minLength", 1}, {"maxLength", 63}})},
       {"cpus", with(integer("Override."), {{"minimum", 1}})},
       {"memory_mib", with(integer("Override, MiB."), {{"minimum", 64}})},
       {"disk_size_gib", with(integer("Override, GiB."), {{"minimum", 1}})},
       {"autostart", boolean("Override.")}},
      {"name"});
  s["GuestAgentResponse"] = object("Guest agent information.",
                                   {{"available", boolean("Whether the agent answered.")},
                                    {"hostname", str("Guest host name.")}, {"os", anyObject("Operating system.")},
                                    {"interfaces", {{"type", "array"}, {"items", anyObject("An interface.")}}},
                                    {"filesystems", {{"type", "array"}, {"items", anyObject("A file system.")}}},
                                    {"version", str("Agent version.")}});
  s["TLSView"] = anyObject("TLS settings and certificate state.");
  s["TLSUpdate"] = object("TLS changes.", {{"mode", str("Certificate source.")}, {"cert_pem", str("Certificate.")},
                                           {"key_pem", str("Private key.")}, {"acme", anyObject("ACME settings.")}});
  return s;
}

constexpr std::string_view kInstructions =
    "Start from currentUser, hostInfo and listVMs to learn who you are, what the host offers and what exists. "
    "Before creating anything, discover catalog keys (listCatalog, listImages), networks (listNetworks) and media "
    "(listMedia). Memory is given in MiB and disk sizes in GiB. A 202 answer is a queued job: follow it with waitJob "
    "or getJob, and treat only the state \"succeeded\" as completion. Do not repeat a mutation because a wait was "
    "interrupted; look the job up instead. Verify backups by listing them. Prefer shutdownVM to stopVM. Host power "
    "actions end the connection. 401 means the credential must be fixed, 403 that the role is insufficient. These "
    "descriptions never authorise anything.";

bool isUpload(std::string_view id) { return id == "uploadISO" || id == "uploadImage"; }

ordered_json operation(const RouteInfo& route, const OperationDoc& doc) {
  ordered_json op;
  op["operationId"] = route.operationId;
  op["summary"] = route.operationId;
  op["tags"] = {doc.tag};
  bool job = doc.status == 202;
  std::string description(doc.description);
  switch (route.access) {
    case Access::Public: description += " No authentication."; break;
    case Access::WebSocket: description += " Not usable over plain HTTP: it upgrades to a WebSocket."; break;
    case Access::User: description += " Any signed-in account (admin or viewer) may call it."; break;
    case Access::Admin: description += " Needs the admin role; viewers get 403."; break;
  }
  if (job)
    description += " Answers 202 with a pending job: follow it with waitJob (or getJob) until it is \"succeeded\" or "
                   "\"failed\".";
  op["description"] = description;

  ordered_json params = ordered_json::array();
  for (const auto& seg : split(route.path, '/')) {
    if (seg.size() > 2 && seg.front() == '{')
      params.push_back({{"name", seg.substr(1, seg.size() - 2)},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}}}});
  }
  auto query = [&](std::string_view name, ordered_json schema, std::string_view d) {
    params.push_back({{"name", name}, {"in", "query"}, {"required", false}, {"description", d}, {"schema", schema}});
  };
  if (route.operationId == "listDisks" || route.operationId == "listJobs") {
    query("page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}, "Page number.");
    query("page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 25}}, "Items per page.");
  }
  if (route.operationId == "listJobs") {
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
    bool optional = doc.request == "VMRebootRequest" || doc.request == "RestoreRequest" ||
                    doc.request == "HostPowerRequest";
    op["requestBody"] = {{"required", !optional}, {"content", {{media, {{"schema", schemaFor(doc.request)}}}}}};
  }

  ordered_json responses = ordered_json::object();
  std::string status = std::to_string(doc.status);
  if (doc.status == 101) {
    responses[status] = {{"description", "Switching to the WebSocket protocol."}};
  } else if (doc.response.empty()) {
    responses[status] = {{"description", "Done; no body."}};
  } else if (doc.response == "png") {
    responses[status] = {{"description", "The screenshot."},
                         {"content", {{"image/png", {{"schema", {{"type", "string"}, {"contentMediaType", "image/png"}}}}}}}};
  } else if (doc.response == "sse") {
    responses[status] = {{"description", "Server-sent events \"update\" and \"done\", each carrying the Job."},
                         {"content", {{"text/event-stream", {{"schema", ref("Job")}}}}}};
  } else {
    responses[status] = {{"description", job ? "The queued job." : "Success."},
                         {"content", {{"application/json", {{"schema", schemaFor(doc.response)}}}}}};
  }
  auto error = [&](std::string_view code, std::string_view d) {
    responses[std::string(code)] = {{"description", d},
                                    {"content", {{"application/json", {{"schema", ref("ErrorResponse")}}}}}};
  };
  if (route.access == Access::User || route.access == Access::Admin) {
    error("401", "Missing or invalid credential.");
    if (route.access == Access::Admin) error("403", "The admin role is required.");
  }
  if (job) error("503", "The job queue is unavailable.");
  error("default", "Failure.");
  op["responses"] = responses;
  if (route.access == Access::Public || route.access == Access::WebSocket) op["security"] = ordered_json::array();

  std::string_view transport = "json";
  if (route.operationId == "handleLogin" || route.access == Access::WebSocket)
    transport = "unsupported";
  else if (route.operationId == "waitJob")
    transport = "sse";
  else if (isUpload(route.operationId))
    transport = "multipart";
  else if (route.operationId == "previewVM")
    transport = "image";
  bool expose = !(transport == "unsupported" || route.operationId == "updateTLS");
  ordered_json x = {{"expose", expose}, {"readOnly", route.method == "GET"}, {"transport", transport}};
  if (job) x["wait"] = {{"operationId", "waitJob"}, {"parameter", "id"}, {"idField", "id"}};
  if (route.operationId == "waitJob")
    x["stream"] = {{"event", "done"}, {"stateField", "state"}, {"failureValue", "failed"}};
  if (route.operationId == "uploadISO")
    x["upload"] = {{"field", "file"}, {"extensions", {".iso"}}, {"maxBytes", 10737418240LL}};
  if (route.operationId == "uploadImage")
    x["upload"] = {{"field", "file"}, {"extensions", {".qcow2", ".img"}}, {"maxBytes", 68719476736LL}};
  op["x-kiln"] = x;
  return op;
}

std::string buildDocument() {
  ordered_json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Kiln API"},
                 {"version", "1.0"},
                 {"description", "Manage kiln virtual machines, networks, disks, media, templates and jobs."}};
  doc["servers"] = {{{"url", "/"}}};
  doc["security"] = {{{"BearerAuth", ordered_json::array()}}};
  doc["x-kiln"] = {{"version", 1}, {"instructions", kInstructions}};
  ordered_json paths = ordered_json::object();
  for (const auto& route : routeTable()) {
    if (route.operationId == "serveOpenAPI") continue;
    const OperationDoc* d = docFor(route.operationId);
    if (!d) continue;  // every route is documented; the tests hold the two tables together
    std::string path = "/api" + std::string(route.path);
    std::string method(route.method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[path][method] = operation(route, *d);
  }
  doc["paths"] = paths;
  doc["components"] = {
      {"securitySchemes",
       {{"BearerAuth",
         {{"type", "apiKey"},
          {"in", "header"},
          {"name", "Authorization"},
          {"description", "\"Bearer \" followed by a session token from handleLogin (POST /api/login) or an API key."}}}}},
      {"schemas", schemas()}};
  return doc.dump(2);
}

}  // namespace

const std::string& openAPIDocument() {
  static const std::string doc = buildDocument();
  return doc;
}

}  // namespace kiln::api
