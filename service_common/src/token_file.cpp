// Token files of the services: read and trimmed, or created from the system's random source.
#include "service_common/src/token_file.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/random.h"
#include "service_common/src/service_text.h"
#include "service_common/src/shared_folder.h"

namespace velmora::service {
namespace {

// The services write 44 Base64 characters; a large file is not a token.
constexpr size_t kMaxTokenBytes = 4096;

Result<std::string> create_token(const std::filesystem::path& token_file, const TokenFileTexts& texts) {
  Status folder = ensure_shared_folder(token_file.parent_path());
  if (!folder.ok()) return std::move(folder).error().context(texts.create_dir);
  std::string random = platform::random_bytes(32);
  if (random.size() != 32) return Error(texts.generate);
  std::string token = base64_encode(random);
  OPENSSL_cleanse(random.data(), random.size());
  Status written = write_shared_file_atomic(token_file, token, 0640);
  if (!written.ok()) return std::move(written).error().context(texts.write);
  return token;
}

}  // namespace

Result<std::string> load_or_create_token(const std::filesystem::path& token_file, const TokenFileTexts& texts) {
  Result<std::optional<std::string>> bytes = read_shared_file_if_present(token_file, kMaxTokenBytes);
  if (!bytes.ok()) return std::move(bytes).error().context(texts.read);
  if (!*bytes) return create_token(token_file, texts);
  if (!is_valid_utf8(**bytes)) return Error("stream did not contain valid UTF-8").context(texts.read);
  std::string token(trim_white_space(**bytes));
  // An empty token would let any request whose header is empty through.
  if (token.empty()) return create_token(token_file, texts);
  return token;
}

bool tokens_equal(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace velmora::service
