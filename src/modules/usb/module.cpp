/*
 * Declares the API operations and commands for passing host USB devices to virtual machines.
 * registerRoutes adds three schemas and a table of operations that refer to them by name, and
 * addCommands builds the matching command tree with pending() as each action. Both run through the
 * Module record returned at the end and keep no state of their own, apart from a flag value stored
 * inside its command.
 */
#include "modules/usb/module.h"

#include "api/docs.h"
#include "api/operations.h"
#include "cli/tree.h"

namespace kiln::modules::usb {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;

// Adds the schemas first, then the operations that name them in .request and .response. Those
// links are plain strings, so a renamed schema has to be changed in both places. The first failure
// ends the registration and is returned to the caller.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  using docs::boolean;
  using docs::listOf;
  using docs::object;
  using docs::openObject;
  using docs::str;
  // One request shape serves both attachUSB and assignUSB, so a field added for one shows up in
  // the documentation of the other.
  KILN_TRY(ops.addSchema("USBParams", object("A USB device selection.",
                                             {{"device_id", str("Device id from listUSBDevices.")},
                                              {"fingerprint", str("Device fingerprint from listUSBDevices.")},
                                              {"attachment_id", str("Attachment id.")},
                                              {"assignment_key", str("Assignment key.")}})));
  // The `reason` field only carries meaning when `supported` is false; clients should look at the
  // flag first.
  KILN_TRY(ops.addSchema("USBInventory", object("The host's USB devices.",
                                                {{"devices", listOf(openObject("A USB device."), "Devices.")},
                                                 {"supported", boolean("Whether pass-through works here.")},
                                                 {"reason", str("Why not, when unsupported.")}})));
  // Covers session attachments and persistent assignments in one shape, which is why it has two
  // identifiers: `id` is what detachUSB takes in its path, and `assignment_key` is what
  // unassignUSB takes.
  KILN_TRY(ops.addSchema("USBAttachment", object("A device attached or assigned to a VM.",
                                                 {{"assignment_key", str("Assignment key.")},
                                                  {"id", str("Attachment id.")},
                                                  {"vm_id", str("VM id.")},
                                                  {"vm_name", str("VM name.")},
                                                  {"device", openObject("The device.")},
                                                  {"state", str("State.")},
                                                  {"reason", str("Why, for a problem state.")}})));
  // Not built yet: no handlers.
  const std::vector<api::Operation> list = {
      {{"GET", "/usb/devices", "listUSBDevices", Access::User, kMayBlock},
       {.tag = "usb",
        .description = "Lists the host's USB devices and whether USB pass-through is supported. Call it before "
                       "attachUSB or assignUSB to learn device ids and fingerprints.",
        .response = "USBInventory"}},
      {{"GET", "/vms/{id}/usb", "listVMUSB", Access::User, kMayBlock},
       {.tag = "usb", .description = "Lists the USB devices attached to or assigned to a VM.",
        .response = "[USBAttachment]"}},
      {{"POST", "/vms/{id}/usb", "attachUSB", Access::Admin},
       {.tag = "usb",
        .description = "Attaches a host USB device to a running VM for this session. The VM must be running (409 "
                       "otherwise).",
        .request = "USBParams",
        .status = 202,
        .response = "Job",
        .errors = {{409, "The VM is not running."}}}},
      {{"POST", "/vms/{id}/usb/assignments", "assignUSB", Access::Admin},
       {.tag = "usb",
        .description = "Assigns a host USB device to a VM persistently; it is attached at every start. The VM need "
                       "not be running.",
        .request = "USBParams",
        .status = 202,
        .response = "Job"}},
      {{"DELETE", "/vms/{id}/usb/assignments/{key}", "unassignUSB", Access::Admin},
       {.tag = "usb", .description = "Removes a persistent USB assignment from a VM; {key} is the assignment key.",
        .status = 202, .response = "Job"}},
      {{"DELETE", "/vms/{id}/usb/{attachment}", "detachUSB", Access::Admin},
       {.tag = "usb",
        .description = "Detaches a USB device from a running VM; {attachment} is the attachment id from listVMUSB.",
        .status = 202,
        .response = "Job"}},
  };
  // Adds the operations in table order and returns at the first one refused, so those before it
  // stay added and those after it are not tried.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

// Builds two separate branches: `usb` for the devices of the host, and `vm usb` for what a given
// machine has. The config argument is not used, so it has no name.
void addCommands(cli::Command& root, cli::CLIConfig&) {
  using cli::ArgRule;
  using cli::leaf;
  using cli::pending;
  cli::Command& usb = cli::group(root, "usb", "list physical USB devices on this host");
  cli::Command& list = leaf(usb, "list", "", ArgRule::none(), pending());
  // The flag needs storage that lasts until the command line is parsed, after this function has
  // returned. The command itself holds the bool, and `json` must remain a reference: a plain local
  // would leave the flag pointing at a dead variable.
  bool& json = list.keep<bool>();
  list.boolFlag(&json, "json", 0, false, "print full inventory as JSON");

  // The `vm` group covers more than USB, so it is joined here, while the `usb` group inside it is
  // created by this module.
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  cli::Command& vmUSB = cli::group(vm, "usb", "manage session and persistent USB attachments");
  // The words after the command name are placeholders for its arguments, and the ArgRule count has
  // to agree with them: "list VM" takes one, "attach VM DEVICE-ID" takes two.
  leaf(vmUSB, "list VM", "", ArgRule::exact(1), pending());
  leaf(vmUSB, "attach VM DEVICE-ID", "attach a device from kiln usb list", ArgRule::exact(2), pending());
  leaf(vmUSB, "detach VM ATTACHMENT-ID", "release a device after ejecting it in the guest", ArgRule::exact(2),
       pending());
  leaf(vmUSB, "assign VM DEVICE-ID", "persist a device to the manifest so it reattaches on every start",
       ArgRule::exact(2), pending());
  // The optional serial is part of the second argument, not a third one: "web 1234:abcd" and "web
  // 1234:abcd:SN1" both count as two, so exact(2) fits either form.
  leaf(vmUSB, "unassign VM VENDOR:PRODUCT[:SERIAL]", "remove a persistent assignment from the manifest",
       ArgRule::exact(2), pending());
  // Shows only persistent assignments, by its help text, and needs just the machine's name, hence
  // one argument.
  leaf(vmUSB, "assigned VM", "list persistent USB assignments in the manifest", ArgRule::exact(1), pending());
}

}  // namespace

// Built on the first call and shared by later ones. Only routes and commands are set; the
// remaining hooks of Module, such as the background and certificates hooks that the TLS module
// fills in, keep their defaults.
const Module& module() {
  static const Module m{
      .name = "usb",
      .routes = registerRoutes,
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::usb
