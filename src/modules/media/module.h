// The media module: the media library (installation ISOs and disk images,
// uploaded or made empty) in Root/images/media, a VM's ISOs and boot
// order, and the image keys VMs can be made from.
#pragma once

#include "modules/module.h"

namespace kiln::modules::media {

const Module& module();

}  // namespace kiln::modules::media
