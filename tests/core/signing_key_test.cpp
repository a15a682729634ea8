// The device signing key: published test vectors, the exact DER forms, what the reader refuses,
// and agreement with OpenSSL's own key reader and verifier.
#include "core/src/auth/signing_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::core {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

template <class Bytes>
std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += kHex[static_cast<uint8_t>(b) >> 4];
    out += kHex[static_cast<uint8_t>(b) & 15];
  }
  return out;
}

std::string bytes_of(const auto& array) { return {reinterpret_cast<const char*>(array.data()), array.size()}; }

std::string tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else if (content.size() < 0x100) {
    out += '\x81';
    out += static_cast<char>(content.size());
  } else {
    out += '\x82';
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
  }
  return out + std::string(content);
}

const std::string kOidEcPublicKey = unhex("06072A8648CE3D0201");
const std::string kOidP256 = unhex("06082A8648CE3D030107");
const std::string kOidP384 = unhex("06052B81040022");
const std::string kOidSecp256k1 = unhex("06052B8104000A");

// The pieces of a PKCS #8 EC key, so tests can change one at a time.
struct Pkcs8Parts {
  std::string version{"\x00", 1};
  std::string algorithm = tlv(0x30, kOidEcPublicKey + kOidP256);
  std::string ec_version{"\x01"};
  std::string scalar;
  std::optional<std::string> params;       // content of [0]
  std::optional<std::string> public_bits;  // BIT STRING content, unused-bits byte first
  std::string outer_tail;                  // elements after privateKey
};

std::string build(const Pkcs8Parts& p) {
  std::string ec = tlv(0x02, p.ec_version) + tlv(0x04, p.scalar);
  if (p.params) ec += tlv(0xA0, *p.params);
  if (p.public_bits) ec += tlv(0xA1, tlv(0x03, *p.public_bits));
  return tlv(0x30, tlv(0x02, p.version) + p.algorithm + tlv(0x04, tlv(0x30, ec)) + p.outer_tail);
}

Pkcs8Parts parts_of(const DesktopSigningKey& key) {
  Pkcs8Parts p;
  p.scalar = bytes_of(key.private_scalar());
  p.public_bits = std::string(1, '\0') + bytes_of(key.public_key());
  return p;
}

DesktopSigningKey key_from_hex(std::string_view scalar_hex) {
  auto key = DesktopSigningKey::from_scalar(unhex(scalar_hex));
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

void expect_same_key(const DesktopSigningKey& a, const DesktopSigningKey& b) {
  EXPECT_EQ(a.private_scalar(), b.private_scalar());
  EXPECT_EQ(a.public_key(), b.public_key());
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey openssl_read_private(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

Pkey openssl_read_public(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

std::string openssl_public_point(EVP_PKEY* pkey) {
  unsigned char buf[133];
  size_t size = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &size), 1);
  return {reinterpret_cast<char*>(buf), size};
}

std::string openssl_group(EVP_PKEY* pkey) {
  char name[64] = {};
  size_t size = 0;
  EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &size);
  return name;
}

bool openssl_verifies(const std::string& spki, std::string_view message, const std::string& signature) {
  Pkey pkey = openssl_read_public(spki);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// PKCS #8 DER of a key OpenSSL makes itself.
std::string openssl_pkcs8(const char* curve_or_type, bool ec) {
  Pkey pkey(ec ? EVP_EC_gen(curve_or_type) : EVP_PKEY_Q_keygen(nullptr, nullptr, curve_or_type), EVP_PKEY_free);
  EXPECT_TRUE(pkey);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
  unsigned char* out = nullptr;
  int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

std::array<uint8_t, 32> sha256(std::string_view message) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The key pair of RFC 6979, appendix A.2.5 (P-256).
constexpr const char* kRfcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr const char* kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char* kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char* kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

TEST(SigningKeyTest, Rfc6979VectorsForSha256) {
  DesktopSigningKey key = key_from_hex(kRfcScalar);
  EXPECT_EQ(hex(key.public_key()), std::string("04") + kRfcUx + kRfcUy);

  struct Vector {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Vector vectors[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& v : vectors) {
    Rfc6979Nonces nonces(key.private_scalar(), sha256(v.message));
    EXPECT_EQ(hex(nonces.next()), v.k) << v.message;

    std::string der = sign_deterministic(key, v.message);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            ECDSA_SIG_free);
    ASSERT_TRUE(sig) << v.message;
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data() + der.size())) << "trailing bytes";
    std::array<uint8_t, 32> r{}, s{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s.data(), 32);
    EXPECT_EQ(hex(r), v.r) << v.message;
    EXPECT_EQ(hex(s), v.s) << v.message;
  }
}

TEST(SigningKeyTest, SignaturesAreDeterministicAndVerifyWithOpenSsl) {
  const std::string messages[] = {"", "GET\n/api/vpn/nodes\n\ndevice\n1700000000000\nnonce", std::string(10000, 'z'),
                                  std::string("\0\xff", 2)};
  for (int i = 0; i < 16; ++i) {
    DesktopSigningKey key = generate_signing_key();
    std::string spki = encode_spki(key);
    for (const auto& message : messages) {
      std::string signature = sign_deterministic(key, message);
      EXPECT_LE(signature.size(), 72u);
      EXPECT_EQ(sign_deterministic(key, message), signature);
      EXPECT_TRUE(openssl_verifies(spki, message, signature));
      EXPECT_FALSE(openssl_verifies(spki, message + "x", signature));
    }
    EXPECT_NE(sign_deterministic(key, "a"), sign_deterministic(key, "b"));
  }
}

TEST(SigningKeyTest, Pkcs8HasTheExactLayoutAndOpenSslReadsIt) {
  DesktopSigningKey key = key_from_hex(kRfcScalar);
  std::string der = encode_pkcs8(key);
  ASSERT_EQ(der.size(), 138u);
  EXPECT_EQ(hex(der), hex(build(parts_of(key))));

  Pkey pkey = openssl_read_private(der);
  ASSERT_TRUE(pkey);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_EC);
  EXPECT_EQ(openssl_group(pkey.get()), "prime256v1");
  EXPECT_EQ(openssl_public_point(pkey.get()), bytes_of(key.public_key()));
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  std::array<uint8_t, 32> scalar{};
  BN_bn2binpad(priv, scalar.data(), 32);
  BN_clear_free(priv);
  EXPECT_EQ(scalar, key.private_scalar());

  // The same bytes as a PEM "PRIVATE KEY" file.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<int>(der.size()));
  b64.resize(b64.size() - 1);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey from_pem(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(from_pem);
  EXPECT_EQ(openssl_public_point(from_pem.get()), bytes_of(key.public_key()));
}

TEST(SigningKeyTest, SpkiHasTheExactLayoutAndOpenSslReadsIt) {
  DesktopSigningKey key = key_from_hex(kRfcScalar);
  std::string spki = encode_spki(key);
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_EQ(spki, tlv(0x30, tlv(0x30, kOidEcPublicKey + kOidP256) + tlv(0x03, std::string(1, '\0') + bytes_of(key.public_key()))));
  EXPECT_EQ(spki.substr(26, 1), "\x04");
  Pkey pkey = openssl_read_public(spki);
  ASSERT_TRUE(pkey);
  EXPECT_EQ(openssl_group(pkey.get()), "prime256v1");
  EXPECT_EQ(openssl_public_point(pkey.get()), bytes_of(key.public_key()));
}

TEST(SigningKeyTest, GeneratedKeysAreFreshAndSurviveTheirFile) {
  DesktopSigningKey a = generate_signing_key();
  DesktopSigningKey b = generate_signing_key();
  EXPECT_NE(a.private_scalar(), b.private_scalar());
  for (const auto* key : {&a, &b}) {
    auto back = decode_pkcs8(encode_pkcs8(*key));
    ASSERT_TRUE(back.ok());
    expect_same_key(*back, *key);
    // The public half is what OpenSSL derives from the scalar.
    Pkey pkey = openssl_read_private(encode_pkcs8(*key));
    ASSERT_TRUE(pkey);
    EXPECT_EQ(openssl_public_point(pkey.get()), bytes_of(key->public_key()));
  }
}

TEST(SigningKeyTest, ScalarMustLieBetweenOneAndOrderMinusOne) {
  std::string order = unhex(kOrderHex);
  std::string order_minus_1 = order;
  order_minus_1.back() = static_cast<char>(order_minus_1.back() - 1);
  std::string order_plus_1 = order;
  order_plus_1.back() = static_cast<char>(order_plus_1.back() + 1);
  std::string one(32, '\0');
  one.back() = 1;

  EXPECT_TRUE(DesktopSigningKey::from_scalar(one).ok());
  EXPECT_TRUE(DesktopSigningKey::from_scalar(order_minus_1).ok());
  for (const std::string& bad : {std::string(32, '\0'), order, order_plus_1, std::string(32, '\xff'), std::string(31, '\x01'),
                                 std::string(33, '\x01')}) {
    EXPECT_FALSE(DesktopSigningKey::from_scalar(bad).ok()) << hex(bad);
  }
}

TEST(SigningKeyTest, ReaderTakesOtherValidForms) {
  DesktopSigningKey key = key_from_hex(kRfcScalar);
  const std::string& point = bytes_of(key.public_key());
  std::string compressed = std::string(1, (point.back() & 1) ? '\x03' : '\x02') + point.substr(1, 32);

  struct Case {
    const char* what;
    std::function<void(Pkcs8Parts&)> change;
  };
  const Case cases[] = {
      {"no inner public key", [](Pkcs8Parts& p) { p.public_bits.reset(); }},
      {"curve parameters inside", [](Pkcs8Parts& p) { p.params = kOidP256; }},
      {"compressed inner public key", [&](Pkcs8Parts& p) { p.public_bits = std::string(1, '\0') + compressed; }},
      {"attributes", [](Pkcs8Parts& p) { p.outer_tail = tlv(0xA0, ""); }},
      {"version 2 with its public key",
       [&](Pkcs8Parts& p) {
         p.version = "\x01";
         p.outer_tail = tlv(0xA1, std::string(1, '\0') + point);
       }},
  };
  for (const auto& c : cases) {
    Pkcs8Parts parts = parts_of(key);
    c.change(parts);
    auto read = decode_pkcs8(build(parts));
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().full();
    expect_same_key(*read, key);
  }

  // A scalar with a leading zero byte, written without it.
  std::string small(32, '\x5a');
  small[0] = '\0';
  DesktopSigningKey short_key = DesktopSigningKey::from_scalar(small).value();
  Pkcs8Parts parts = parts_of(short_key);
  parts.scalar = small.substr(1);
  auto read = decode_pkcs8(build(parts));
  ASSERT_TRUE(read.ok());
  expect_same_key(*read, short_key);

  // A key OpenSSL wrote (it puts the curve inside the ECPrivateKey too).
  std::string foreign = openssl_pkcs8("P-256", true);
  auto from_openssl = decode_pkcs8(foreign);
  ASSERT_TRUE(from_openssl.ok()) << from_openssl.error().full();
  Pkey pkey = openssl_read_private(foreign);
  EXPECT_EQ(openssl_public_point(pkey.get()), bytes_of(from_openssl->public_key()));
}

TEST(SigningKeyTest, ReaderRefusesEverythingElse) {
  DesktopSigningKey key = key_from_hex(kRfcScalar);
  DesktopSigningKey other = key_from_hex("0000000000000000000000000000000000000000000000000000000000000007");
  const std::string good = encode_pkcs8(key);
  std::string point_off_curve = bytes_of(key.public_key());
  point_off_curve.back() = static_cast<char>(point_off_curve.back() ^ 1);

  struct Case {
    const char* what;
    std::function<void(Pkcs8Parts&)> change;
  };
  const Case cases[] = {
      {"version 2 of the outer structure", [](Pkcs8Parts& p) { p.version = "\x02"; }},
      {"version not minimally encoded", [](Pkcs8Parts& p) { p.version = std::string(2, '\0'); }},
      {"inner version 0", [](Pkcs8Parts& p) { p.ec_version = std::string(1, '\0'); }},
      {"P-384 algorithm", [](Pkcs8Parts& p) { p.algorithm = tlv(0x30, kOidEcPublicKey + kOidP384); }},
      {"no curve in the algorithm", [](Pkcs8Parts& p) { p.algorithm = tlv(0x30, kOidEcPublicKey); }},
      {"RSA algorithm", [](Pkcs8Parts& p) { p.algorithm = tlv(0x30, unhex("06092A864886F70D0101010500")); }},
      {"inner parameters name another curve", [](Pkcs8Parts& p) { p.params = kOidSecp256k1; }},
      {"inner public key of another key",
       [&](Pkcs8Parts& p) { p.public_bits = std::string(1, '\0') + bytes_of(other.public_key()); }},
      {"inner public key off the curve", [&](Pkcs8Parts& p) { p.public_bits = std::string(1, '\0') + point_off_curve; }},
      {"bit string with unused bits", [&](Pkcs8Parts& p) { p.public_bits = std::string(1, '\x01') + bytes_of(key.public_key()); }},
      {"scalar zero", [](Pkcs8Parts& p) { p.scalar = std::string(32, '\0'); }},
      {"scalar equal to the order", [](Pkcs8Parts& p) { p.scalar = unhex(kOrderHex); }},
      {"scalar of 33 bytes", [](Pkcs8Parts& p) { p.scalar = std::string(1, '\0') + p.scalar; }},
      {"empty scalar", [](Pkcs8Parts& p) { p.scalar.clear(); }},
      {"public key element in version 1", [&](Pkcs8Parts& p) { p.outer_tail = tlv(0xA1, std::string(1, '\0') + bytes_of(key.public_key())); }},
      {"unknown element after the key", [](Pkcs8Parts& p) { p.outer_tail = tlv(0x05, ""); }},
  };
  for (const auto& c : cases) {
    Pkcs8Parts parts = parts_of(key);
    c.change(parts);
    EXPECT_FALSE(decode_pkcs8(build(parts)).ok()) << c.what;
  }

  std::string non_minimal_length = good;
  non_minimal_length.replace(0, 3, std::string("\x30\x82\x00\x87", 4));
  std::string indefinite_length = std::string("\x30\x80", 2) + good.substr(3) + std::string(2, '\0');
  std::string sec1_alone = good.substr(good.size() - 109);
  const std::pair<const char*, std::string> raw[] = {
      {"empty", ""},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 3)},
      {"trailing byte", good + std::string(1, '\0')},
      {"non-minimal length", non_minimal_length},
      {"indefinite length", indefinite_length},
      {"plain SEC1 ECPrivateKey", sec1_alone},
      {"a P-384 key from OpenSSL", openssl_pkcs8("P-384", true)},
      {"an Ed25519 key from OpenSSL", openssl_pkcs8("ED25519", false)},
      {"public key info instead of a private key", encode_spki(key)},
  };
  for (const auto& [what, der] : raw) EXPECT_FALSE(decode_pkcs8(der).ok()) << what;
}

}  // namespace
}  // namespace velmora::core
