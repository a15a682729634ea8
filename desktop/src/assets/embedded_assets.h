// The front end compiled into the program (library kossam_assets, generated at build time from the
// front end's build output).
#pragma once

#include "desktop/src/assets/asset_table.h"

namespace velmora::desktop {

EmbeddedAssetTable embedded_asset_table();

}  // namespace velmora::desktop
