/*
 * Binds the VM record to the generic manifest store. The kind table supplies the YAML functions,
 * validation and error texts, and the constructor passes it to ManifestStore along with the
 * directory.
 */
#include "manifest/store.h"

#include "model/validate.h"
#include "model/yaml.h"

namespace kiln::manifest {

namespace {

// Adds nothing to the field rules, unlike the network check.
Status checkVM(const model::VMManifest& m, model::Reading reading) { return model::validate(m, reading); }
std::string encodeVM(const model::VMManifest& m) { return model::toYAML(m); }

const StoreKind<model::VMManifest> kVMKind{
    .decode = model::vmFromYAML,
    .encode = encodeVM,
    .check = checkVM,
    .invalid = "invalid manifest",
    .idMismatch = "manifest ID does not match filename",
    .notFound = "vm not found",
    .wrapLoadParseErrors = true,
};

}  // namespace

template class ManifestStore<model::VMManifest>;

Store::Store(std::string dir) : ManifestStore(std::move(dir), kVMKind) {}

Store NewStore(std::string dir) { return Store(std::move(dir)); }

}  // namespace kiln::manifest
