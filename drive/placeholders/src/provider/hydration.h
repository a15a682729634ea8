// On-demand hydration: the fetch-data callback downloads a placeholder's whole file through the drive's
// one download path (signed storage URL first, the backend's stream as fallback) into the entry's
// content the layer opened for it, so memory stays bounded whatever the size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "platform/cloud_files.h"

namespace velmora::provider {

void on_fetch_data(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                   const platform::CallbackParameters* parameters);

// The item's whole file, then the part the range selects (from max(offset, 0); to the end when
// length is negative). `cancelled`, when set, stops the download.
Result<std::string> hydrate_item_download(const ProviderRuntime& runtime, const std::string& item_id, int64_t offset,
                                          int64_t length,
                                          std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);

}  // namespace velmora::provider
