// Log redaction over arbitrary text: never crashes and is
// stable when applied twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/log/log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = velmora::core::redact_urls(text);
  if (velmora::core::redact_urls(once) != once) std::abort();
  return 0;
}
