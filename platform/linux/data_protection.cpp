// Sealed blobs for the current account: AES-256-GCM under a 32-byte key kept in the account's
// config folder (mode 0600). Blob layout: magic "VLDP", version 1, 12-byte nonce, ciphertext, 16-byte tag.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/crypto_library.h"
#include "base/quarantine.h"
#include "platform/random.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kMagic = "VLDP";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Key bytes wiped when they go out of scope.
struct AccountKey {
  std::array<uint8_t, kKeySize> bytes{};
  ~AccountKey() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

enum class KeyFileState { Present, Missing, Damaged };

struct KeyFile {
  KeyFileState state = KeyFileState::Missing;
  AccountKey key;
};

// Reads the key file. A file that is not exactly a key is damaged; one that is a link, not a plain
// file, not the account's own, or open to other users is refused with the reason.
Result<KeyFile> read_key(const std::filesystem::path& path) {
  KeyFile file;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ENOENT) return file;
    if (error == ELOOP) return Error("the key file " + path.string() + " is a symbolic link");
    return Error("the key file " + path.string() + " cannot be opened (os error " + std::to_string(error) + ")");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("the key file " + path.string() + " is not a file");
  if (st.st_uid != ::geteuid()) return Error("the key file " + path.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    return Error("the key file " + path.string() + " can be read or written by other users; it must be private (0600)");
  file.state = KeyFileState::Damaged;
  if (st.st_size != static_cast<off_t>(kKeySize)) return file;
  size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(fd.get(), file.key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return file;
    done += static_cast<size_t>(n);
  }
  file.state = KeyFileState::Present;
  return file;
}

// Creates missing folders down to `dir`, each private to the account.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(dir, ec);
}

// Writes a fresh key under a temporary name and publishes it with link(), which refuses to replace
// an existing file: when two processes race, exactly one key wins and both read that one.
bool create_key(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  if (!make_private_dirs(dir)) return false;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char c : random_bytes(8)) {
    suffix += kHex[c >> 4];
    suffix += kHex[c & 15];
  }
  const std::filesystem::path temp = dir / ("." + path.filename().string() + "." + suffix + ".tmp");

  AccountKey key;
  fill_random(key.bytes);
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    bool written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.bytes.data(), key.bytes.size()) &&
                   ::fsync(fd.get()) == 0;
    if (!fd.close_checked() || !written) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) return link_errno == EEXIST;  // another process published its key first

  // Losing the key would lose every secret sealed with it: make the new name durable.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return true;
}

// The account's key. A missing one is made when `create_missing`; a damaged one is moved aside
// under the quarantine name and a new one made (what it sealed can then no longer be opened, and
// its owners quarantine it as unreadable).
Result<AccountKey> load_key(const std::filesystem::path& path, bool create_missing) {
  KeyFile file = VEL_TRY(read_key(path));
  if (file.state == KeyFileState::Present) return std::move(file.key);
  if (file.state == KeyFileState::Missing && !create_missing) return Error("no key file at " + path.string());
  if (file.state == KeyFileState::Damaged)
    VEL_CHECK(quarantine_invalid_file(path, "quarantine damaged data protection key"));
  if (!create_key(path)) return Error("the key file " + path.string() + " cannot be created");
  file = VEL_TRY(read_key(path));
  if (file.state != KeyFileState::Present) return Error("the key file " + path.string() + " cannot be read back");
  return std::move(file.key);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)>;

std::optional<std::string> seal(const AccountKey& key, std::string_view plain) {
  if (plain.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::string blob(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(blob.data());
  std::copy(kMagic.begin(), kMagic.end(), out);
  out[4] = kVersion;
  uint8_t* nonce = out + kHeaderSize;
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + plain.size();
  fill_random({nonce, kNonceSize});

  CipherCtx ctx(crypto().EVP_CIPHER_CTX_new(), crypto().EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      crypto().EVP_EncryptInit_ex(ctx.get(), crypto().EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1) {
    return std::nullopt;
  }
  // The header is authenticated too, so a changed version byte cannot pass.
  if (crypto().EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, kHeaderSize) != 1) return std::nullopt;
  if (!plain.empty() &&
      crypto().EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                                 static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  if (crypto().EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) != 1) return std::nullopt;
  if (crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return std::nullopt;
  return blob;
}

bool has_sealed_layout(std::string_view blob) {
  return blob.size() >= kHeaderSize + kNonceSize + kTagSize && blob.size() <= static_cast<size_t>(INT32_MAX) &&
         blob.substr(0, kMagic.size()) == kMagic && static_cast<uint8_t>(blob[4]) == kVersion;
}

std::optional<std::string> open_sealed(const AccountKey& key, std::string_view blob) {
  if (!has_sealed_layout(blob)) return std::nullopt;
  const auto* in = reinterpret_cast<const uint8_t*>(blob.data());
  const uint8_t* nonce = in + kHeaderSize;
  const uint8_t* cipher = nonce + kNonceSize;
  const size_t cipher_size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  std::array<uint8_t, kTagSize> tag{};
  std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  CipherCtx ctx(crypto().EVP_CIPHER_CTX_new(), crypto().EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            crypto().EVP_DecryptInit_ex(ctx.get(), crypto().EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            crypto().EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, kHeaderSize) == 1 &&
            (cipher_size == 0 ||
             crypto().EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1) &&
            crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            crypto().EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &len) == 1;
  if (!ok) {
    // Never hand back bytes whose tag did not check.
    ::explicit_bzero(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::optional<std::filesystem::path> data_protection_key_file(const EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return std::filesystem::path(*config) / "velmora" / "secret.key";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "velmora" / "secret.key";
  }
  return std::nullopt;
}

Result<std::string> protect_data(std::string_view plain, const std::filesystem::path& key_file) {
  if (key_file.empty()) return Error(kProtectDataFailed);
  auto key = load_key(key_file, true);
  if (!key) return std::move(key).error().context(kProtectDataFailed);
  auto blob = seal(*key, plain);
  if (!blob) return Error(kProtectDataFailed);
  return std::move(*blob);
}

Result<std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_file) {
  if (key_file.empty()) return Error(kUnprotectDataFailed);
  auto key = load_key(key_file, false);
  if (!key) {
    // Nothing to open with: the texts of the system stand alone, a refused key file says why.
    if (read_key(key_file).ok()) return Error(kUnprotectDataFailed);
    return std::move(key).error().context(kUnprotectDataFailed);
  }
  auto plain = open_sealed(*key, blob);
  if (!plain) return Error(kUnprotectDataFailed);
  return std::move(*plain);
}

bool may_unprotect_data(std::string_view blob, const std::filesystem::path& key_file) {
  if (key_file.empty() || !has_sealed_layout(blob)) return false;
  auto file = read_key(key_file);
  return file.ok() && file->state == KeyFileState::Present;
}

Status check_data_protection_key_file(const std::filesystem::path& key_file) {
  if (key_file.empty()) return {};
  auto file = read_key(key_file);
  if (!file) return std::move(file).error();
  return {};
}

}  // namespace velmora::platform
