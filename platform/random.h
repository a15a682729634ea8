// Bytes from the operating system's cryptographic random source, for keys, nonces and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmora::platform {

// Fills the buffer. The kernel source does not fail once the system has booted; if it ever does,
// the process stops rather than hand out weak bytes.
void fill_random(std::span<uint8_t> out);

// n random bytes.
std::string random_bytes(size_t n);

}  // namespace velmora::platform
