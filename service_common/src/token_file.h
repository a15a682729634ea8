// The token that guards a service's loopback API: read from its file, or made once from 32
// random bytes, and compared in constant time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::service {

// The contexts each service gives the steps of reading or creating its token.
struct TokenFileTexts {
  std::string read;        // the file exists but cannot be read as UTF-8 text
  std::string create_dir;  // the folder cannot be made
  std::string generate;    // the random source failed
  std::string write;       // the file cannot be written
};

// Reads the token (the file's text without surrounding white space) as the shared folder's files
// are read: the folder trusted, no link, a regular file of root's of at most 4 KiB, opened without
// blocking. A missing file, or one that holds only white space, is (re)written with the standard
// Base64 of 32 random bytes (44 characters, no line end), readable by root and the group "velmora"
// only. A file that exists but cannot be read is never replaced.
Result<std::string> load_or_create_token(const std::filesystem::path& token_file, const TokenFileTexts& texts);

// True when both are the same bytes; the time taken does not depend on where they differ.
bool tokens_equal(std::string_view presented, std::string_view token);

}  // namespace velmora::service
