// Random identifiers: version-4 UUIDs from the operating system's cryptographic generator.
#pragma once

#include <string>

namespace velmora {

// A new random UUID version 4 in lower-case hyphenated text (36 characters).
// The generator failing is fatal: the process stops rather than hand out a guessable id.
std::string new_uuid_v4();

}  // namespace velmora
