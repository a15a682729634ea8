// The crypto of the device signing key on OpenSSL's P-256 group arithmetic. OpenSSL 3.0 has no
// deterministic ECDSA, so the nonce is derived here (RFC 6979) and the signature computed from it.
#include "core/src/auth/signing_key.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/crypto_library.h"
#include "platform/random.h"

namespace velmora::core {
namespace {

// The order n of the P-256 group, big-endian.
constexpr SigningScalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                  0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// DER of the two object identifiers, tag and length included.
constexpr std::string_view kOidEcPublicKey("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
constexpr std::string_view kOidPrime256v1("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);

// A PKCS #8 / SPKI algorithm identifier: SEQUENCE { id-ecPublicKey, prime256v1 }.
const std::string& algorithm_identifier() {
  // The length 0x13 is 19: 9 bytes for the first identifier and 10 for the second. decode_pkcs8
  // compares against these same bytes, so encoder and decoder cannot disagree on the curve.
  static const std::string der = std::string("\x30\x13", 2) + std::string(kOidEcPublicKey) + std::string(kOidPrime256v1);
  return der;
}

// Any failure below is an allocation failure inside OpenSSL, which a caller cannot recover from.
[[noreturn]] void crypto_fault() {
  std::abort();
}

// BN_clear_free wipes the number before releasing it, which matters because the private scalar and
// the signing nonces pass through this type.
struct BnFree {
  void operator()(BIGNUM* b) const { crypto().BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { crypto().BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { crypto().EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn new_bn() {
  Bn b(crypto().BN_new());
  if (!b) crypto_fault();
  return b;
}

Bn bn_from(const uint8_t* bytes, size_t size) {
  Bn b(crypto().BN_bin2bn(bytes, static_cast<int>(size), nullptr));
  if (!b) crypto_fault();
  return b;
}

BnCtx new_ctx() {
  BnCtx c(crypto().BN_CTX_new());
  if (!c) crypto_fault();
  return c;
}

// Built once on first use and kept for the life of the process. The initialisation of a
// function-local static is thread-safe, and the group is only read afterwards.
const EC_GROUP* p256() {
  static const EC_GROUP* group = [] {
    EC_GROUP* g = crypto().EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!g) crypto_fault();
    return g;
  }();
  return group;
}

Point new_point() {
  Point p(crypto().EC_POINT_new(p256()));
  if (!p) crypto_fault();
  return p;
}

// 1 <= value <= n-1, for a 32-byte big-endian value.
bool in_scalar_range(const uint8_t* value) {
  bool zero = std::all_of(value, value + 32, [](uint8_t b) { return b == 0; });
  // memcmp orders equal-length big-endian values numerically. The strict comparison refuses n
  // itself; zero would pass it and so has its own test.
  return !zero && std::memcmp(value, kOrder.data(), 32) < 0;
}

// scalar x G as an uncompressed point.
std::array<uint8_t, DesktopSigningKey::kPublicKeySize> derive_public(const SigningScalar& scalar) {
  BnCtx ctx = new_ctx();
  Bn d = bn_from(scalar.data(), scalar.size());
  // Marks the secret scalar so that OpenSSL picks its constant-time code where it offers one.
  crypto().BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Point point = new_point();
  std::array<uint8_t, DesktopSigningKey::kPublicKeySize> out{};
  // With a null point and factor, EC_POINT_mul computes only d x G. The encoding must fill all 65
  // bytes; the point at infinity encodes to a single byte and would end in crypto_fault, but a
  // scalar in 1..n-1 never gives it.
  if (crypto().EC_POINT_mul(p256(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      crypto().EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                                  ctx.get()) != out.size()) {
    crypto_fault();
  }
  return out;
}

std::array<uint8_t, 32> hmac_sha256(const std::array<uint8_t, 32>& key, std::initializer_list<std::string_view> parts) {
  // The parts are joined into one buffer because the one-shot HMAC call takes a single message.
  // That buffer can hold the private scalar, hence the wipe before returning.
  std::string data;
  for (auto part : parts) data.append(part);
  std::array<uint8_t, 32> out{};
  unsigned int size = 0;
  if (!crypto().HMAC(crypto().EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(), &size) ||
      size != out.size()) {
    crypto_fault();
  }
  ::explicit_bzero(data.data(), data.size());
  return out;
}

std::string_view view(const std::array<uint8_t, 32>& bytes) {
  // Borrows the array's bytes without copying, so the array must outlive the view.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A strict DER reader: definite, minimal lengths and single-byte tags only.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  bool next_is(uint8_t tag) const { return !rest_.empty() && static_cast<uint8_t>(rest_[0]) == tag; }

  // The content of the next element when it has this tag.
  std::optional<std::string_view> read(uint8_t tag) {
    // Nothing is consumed until the whole element has been checked: each failure return leaves
    // rest_ as it was.
    if (!next_is(tag) || rest_.size() < 2) return std::nullopt;
    size_t pos = 1;
    size_t length = static_cast<uint8_t>(rest_[pos++]);
    // Long form: the low seven bits count the length bytes that follow, so 81 87 means one byte
    // and a length of 135. A count of zero is the indefinite form, which DER forbids, and the cap
    // of four keeps the shifts below within 32 bits.
    if (length & 0x80) {
      size_t count = length & 0x7f;
      if (count == 0 || count > 4 || rest_.size() < pos + count) return std::nullopt;
      if (static_cast<uint8_t>(rest_[pos]) == 0) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(rest_[pos++]);
      // Lengths below 128 must use the short form, so 81 05 is refused. Together with the
      // leading-zero test this leaves one accepted encoding for each length.
      if (length < 0x80) return std::nullopt;
    }
    // pos is at most rest_.size() here, so the subtraction cannot wrap, whereas pos + length could
    // where size_t has 32 bits.
    if (rest_.size() - pos < length) return std::nullopt;
    std::string_view content = rest_.substr(pos, length);
    rest_.remove_prefix(pos + length);
    return content;
  }

  // The next element whole (tag, length and content) when it has this tag.
  std::optional<std::string_view> read_whole(uint8_t tag) {
    std::string_view before = rest_;
    if (!read(tag)) return std::nullopt;
    // What read consumed is the difference between the two sizes, and that prefix is the element
    // with its header.
    return before.substr(0, before.size() - rest_.size());
  }

 private:
  std::string_view rest_;
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kBitString = 0x03;
// The context tags depend on where they stand: inside the ECPrivateKey, 0 holds the curve
// parameters and 1 the public key, while in the outer structure 0 holds attributes.
constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContext1 = 0xA1;

// Whether an encoded point (any SEC1 form) is the given uncompressed public key.
bool same_point(std::string_view encoded, const std::array<uint8_t, DesktopSigningKey::kPublicKeySize>& expected) {
  BnCtx ctx = new_ctx();
  Point a = new_point();
  Point b = new_point();
  // Parsing before comparing lets a compressed key match its uncompressed form. Input that is
  // malformed or not on the curve makes this call fail and counts as a mismatch, whereas a failure
  // on our own derived point below is a fault.
  if (crypto().EC_POINT_oct2point(p256(), a.get(), reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
                         ctx.get()) != 1) {
    return false;
  }
  if (crypto().EC_POINT_oct2point(p256(), b.get(), expected.data(), expected.size(), ctx.get()) != 1) crypto_fault();
  return crypto().EC_POINT_cmp(p256(), a.get(), b.get(), ctx.get()) == 0;
}

// Encodes a non-negative value below 2^256. BN_bn2bin writes no leading zeros, and nothing at all
// for zero.
std::string der_integer(const Bn& value) {
  std::array<uint8_t, 33> bytes{};
  int size = crypto().BN_bn2bin(value.get(), bytes.data() + 1);
  std::string out(reinterpret_cast<const char*>(bytes.data() + 1), static_cast<size_t>(size));
  // DER integers are signed, so a set top bit needs a zero byte in front: 0x7f becomes 02 01 7f,
  // but 0x80 becomes 02 02 00 80. The content is at most 33 bytes, so one length byte is enough.
  if (out.empty() || (static_cast<uint8_t>(out[0]) & 0x80)) out.insert(out.begin(), '\0');
  return std::string{static_cast<char>(kInteger), static_cast<char>(out.size())} + out;
}

}  // namespace

Result<DesktopSigningKey> DesktopSigningKey::from_scalar(std::string_view scalar) {
  // The size test has to come first, because in_scalar_range reads 32 bytes whatever the view
  // holds.
  if (scalar.size() != kScalarSize || !in_scalar_range(reinterpret_cast<const uint8_t*>(scalar.data()))) {
    return Error("private key is out of range");
  }
  // The default constructor is private and the public key is derived right here, so the two halves
  // of a key built this way belong together.
  DesktopSigningKey key;
  std::memcpy(key.scalar_.data(), scalar.data(), kScalarSize);
  key.public_key_ = derive_public(key.scalar_);
  return key;
}

DesktopSigningKey::~DesktopSigningKey() {
  ::explicit_bzero(scalar_.data(), scalar_.size());
}

DesktopSigningKey generate_signing_key() {
  // Rejection sampling keeps the draw uniform over 1..n-1 (a retry happens about once in 2^32).
  SigningScalar scalar{};
  do {
    platform::fill_random(scalar);
  } while (!in_scalar_range(scalar.data()));
  // Cannot fail, since the loop only ends on a scalar that passes the same range test; that is why
  // value() is taken unchecked below.
  auto key = DesktopSigningKey::from_scalar(view(scalar));
  ::explicit_bzero(scalar.data(), scalar.size());
  return std::move(key).value();
}

std::string encode_pkcs8(const DesktopSigningKey& key) {
  std::string ec_private_key;
  // The length 0x6b is 107: 3 bytes of version, 34 of scalar with its header, and 70 of wrapped
  // public key.
  ec_private_key.append("\x30\x6b\x02\x01\x01\x04\x20", 7);
  ec_private_key.append(view(key.private_scalar()));
  // The last byte is the count of unused bits, zero. The explicit size 5 keeps it; without it the
  // append would stop at that zero and the lengths would no longer fit.
  ec_private_key.append("\xa1\x44\x03\x42\x00", 5);
  ec_private_key.append(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size());

  std::string der;
  // The length 0x87 is 135: 3 bytes of version, 21 of algorithm identifier and 111 of octet string
  // with its header. With this element's own 3 header bytes the result is 138 bytes.
  der.append("\x30\x81\x87\x02\x01\x00", 6);
  der.append(algorithm_identifier());
  der.append("\x04\x6d", 2);
  der.append(ec_private_key);
  ::explicit_bzero(ec_private_key.data(), ec_private_key.size());
  return der;
}

// Works from the outside in: the PKCS #8 wrapper and its algorithm first, then the ECPrivateKey
// inside the octet string, and last the scalar and public key themselves. Leftover bytes at any
// checked level are an error.
Result<DesktopSigningKey> decode_pkcs8(std::string_view der) {
  DerReader outer(der);
  auto info = outer.read(kSequence);
  if (!info || !outer.empty()) return Error("not a DER private key");

  DerReader fields(*info);
  auto version = fields.read(kInteger);
  // Version 0 is PrivateKeyInfo; version 1 (OneAsymmetricKey) only adds an optional public key.
  if (!version || version->size() != 1 || static_cast<uint8_t>((*version)[0]) > 1) {
    return Error("unsupported private key version");
  }
  bool v2 = (*version)[0] == 1;
  auto algorithm = fields.read_whole(kSequence);
  if (!algorithm) return Error("not a DER private key");
  // Compared byte for byte, so another curve, or P-256 spelled out as explicit parameters, is
  // refused.
  if (*algorithm != algorithm_identifier()) return Error("not a P-256 key");
  auto private_key = fields.read(kOctetString);
  if (!private_key) return Error("not a DER private key");
  // Attributes are optional; they must be well formed at their outer level but are otherwise
  // ignored.
  if (fields.next_is(kContext0) && !fields.read(kContext0)) return Error("not a DER private key");
  if (v2 && fields.next_is(kContext1) && !fields.read(kContext1)) return Error("not a DER private key");
  if (!fields.empty()) return Error("not a DER private key");

  DerReader inner_outer(*private_key);
  auto ec_key = inner_outer.read(kSequence);
  if (!ec_key || !inner_outer.empty()) return Error("not an EC private key");
  DerReader ec(*ec_key);
  auto ec_version = ec.read(kInteger);
  if (!ec_version || *ec_version != std::string_view("\x01", 1)) return Error("not an EC private key");
  auto scalar = ec.read(kOctetString);
  // Some writers drop leading zero bytes of the scalar.
  if (!scalar || scalar->empty() || scalar->size() > DesktopSigningKey::kScalarSize) {
    return Error("not an EC private key");
  }
  // Optional, because the outer algorithm identifier has already named the curve. When present it
  // must name the same one.
  if (ec.next_is(kContext0)) {
    auto params = ec.read(kContext0);
    if (!params) return Error("not an EC private key");
    if (*params != kOidPrime256v1) return Error("not a P-256 key");
  }
  std::optional<std::string_view> point;
  if (ec.next_is(kContext1)) {
    auto wrapped = ec.read(kContext1);
    if (!wrapped) return Error("not an EC private key");
    DerReader bits_reader(*wrapped);
    auto bits = bits_reader.read(kBitString);
    // The first content byte of a bit string counts its unused bits. A point is whole bytes, so
    // this must be zero, and the point starts after it.
    if (!bits || !bits_reader.empty() || bits->empty() || (*bits)[0] != 0) return Error("not an EC private key");
    point = bits->substr(1);
  }
  if (!ec.empty()) return Error("not an EC private key");

  SigningScalar padded{};
  // Right-aligns the scalar in the zeroed array: a 31-byte scalar is copied to offset 1, which
  // leaves its value unchanged.
  std::memcpy(padded.data() + padded.size() - scalar->size(), scalar->data(), scalar->size());
  auto key = DesktopSigningKey::from_scalar(view(padded));
  ::explicit_bzero(padded.data(), padded.size());
  if (!key) return std::move(key).error();
  // Possible only now, as the comparison needs the public key that from_scalar derived. A file
  // without a public key skips it.
  if (point && !same_point(*point, key->public_key())) return Error("public key does not match the private key");
  return key;
}

std::string encode_spki(const DesktopSigningKey& key) {
  // The length 0x59 is 89: 21 bytes of algorithm identifier and 68 of bit string with its header.
  std::string der("\x30\x59", 2);
  der.append(algorithm_identifier());
  der.append("\x03\x42\x00", 3);
  der.append(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size());
  return der;
}

Rfc6979Nonces::Rfc6979Nonces(const SigningScalar& scalar, const std::array<uint8_t, 32>& digest) {
  // bits2octets(h1): with a 256-bit digest and a 256-bit order this is h1 mod n.
  std::array<uint8_t, 32> reduced = digest;
  // One subtraction is enough, because a 256-bit value is less than 2n. It runs from the last byte
  // with a borrow: 0x10 - 0x20 gives -16, stored as 240 with a borrow of 1. A digest equal to n
  // becomes zero.
  if (std::memcmp(reduced.data(), kOrder.data(), 32) >= 0) {
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = reduced[i] - kOrder[i] - borrow;
      borrow = d < 0;
      reduced[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
  }
  v_.fill(0x01);
  k_.fill(0x00);
  // The order of these four steps and the 0x00 and 0x01 separators are fixed by RFC 6979; any
  // change gives other nonces and so other signatures. The zero byte needs its explicit length, or
  // the view would be empty.
  k_ = hmac_sha256(k_, {view(v_), std::string_view("\x00", 1), view(scalar), view(reduced)});
  v_ = hmac_sha256(k_, {view(v_)});
  k_ = hmac_sha256(k_, {view(v_), std::string_view("\x01", 1), view(scalar), view(reduced)});
  v_ = hmac_sha256(k_, {view(v_)});
}

Rfc6979Nonces::~Rfc6979Nonces() {
  ::explicit_bzero(k_.data(), k_.size());
  ::explicit_bzero(v_.data(), v_.size());
}

SigningScalar Rfc6979Nonces::next() {
  for (;;) {
    // The update belongs between candidates, so the very first one skips it. Later rounds run it
    // whether the previous candidate was out of range here or was turned down by the signer.
    if (!first_) {
      k_ = hmac_sha256(k_, {view(v_), std::string_view("\x00", 1)});
      v_ = hmac_sha256(k_, {view(v_)});
    }
    first_ = false;
    // qlen is 256 bits, so one HMAC output is a whole candidate.
    v_ = hmac_sha256(k_, {view(v_)});
    // Returns a copy, since v_ must keep the candidate as input to the next update.
    if (in_scalar_range(v_.data())) return v_;
  }
}

std::string sign_deterministic(const DesktopSigningKey& key, std::string_view message) {
  std::array<uint8_t, 32> digest{};
  unsigned int digest_size = 0;
  if (crypto().EVP_Digest(message.data(), message.size(), digest.data(), &digest_size, crypto().EVP_sha256(),
                          nullptr) != 1) {
    crypto_fault();
  }

  BnCtx ctx = new_ctx();
  const BIGNUM* order = crypto().EC_GROUP_get0_order(p256());
  Bn x = bn_from(key.private_scalar().data(), key.private_scalar().size());
  // The digest may be as large as n or larger; BN_mod_add below reduces the sum, so z needs no
  // reduction of its own.
  Bn z = bn_from(digest.data(), digest.size());
  // Exponent for the inversion: n is prime, so k^(n-2) is the inverse of k mod n. In small
  // numbers, mod 7, 3^5 = 243 leaves 5, and 3 x 5 = 15 leaves 1.
  Bn n_minus_2 = new_bn();
  if (!crypto().BN_copy(n_minus_2.get(), order) || !crypto().BN_sub_word(n_minus_2.get(), 2)) crypto_fault();
  crypto().BN_set_flags(x.get(), BN_FLG_CONSTTIME);

  Rfc6979Nonces nonces(key.private_scalar(), digest);
  for (;;) {
    SigningScalar k_bytes = nonces.next();
    Bn k = bn_from(k_bytes.data(), k_bytes.size());
    ::explicit_bzero(k_bytes.data(), k_bytes.size());
    crypto().BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    // r = x(kG) mod n
    Point point = new_point();
    Bn px = new_bn();
    Bn r = new_bn();
    // The x coordinate is reduced modulo the field prime, which is larger than n, so it still has
    // to be taken mod n.
    if (crypto().EC_POINT_mul(p256(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        crypto().EC_POINT_get_affine_coordinates(p256(), point.get(), px.get(), nullptr, ctx.get()) != 1 ||
        crypto().BN_nnmod(r.get(), px.get(), order, ctx.get()) != 1) {
      crypto_fault();
    }
    // A zero r or s is not a valid signature. Continuing draws the next nonce from the same
    // sequence, so the result stays deterministic.
    if (crypto().BN_is_zero(r.get())) continue;

    // s = k^-1 (z + r x) mod n, inverting by Fermat in constant time.
    Bn k_inverse = new_bn();
    Bn sum = new_bn();
    Bn s = new_bn();
    if (crypto().BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), n_minus_2.get(), order, ctx.get(), nullptr) != 1 ||
        crypto().BN_mod_mul(sum.get(), r.get(), x.get(), order, ctx.get()) != 1 ||
        crypto().BN_mod_add(sum.get(), sum.get(), z.get(), order, ctx.get()) != 1 ||
        crypto().BN_mod_mul(s.get(), k_inverse.get(), sum.get(), order, ctx.get()) != 1) {
      crypto_fault();
    }
    if (crypto().BN_is_zero(s.get())) continue;

    // Each integer takes at most 35 bytes, so the body is at most 70 and its length fits one byte.
    // The signature's size varies with the leading bytes of r and s.
    std::string body = der_integer(r) + der_integer(s);
    return std::string{static_cast<char>(kSequence), static_cast<char>(body.size())} + body;
  }
}

}  // namespace velmora::core
