// The device signature: canonical text, deterministic signing, and the four headers in order,
// checked with OpenSSL against the device's public key.
#include "core/src/auth/request_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/clock.h"

namespace velmora::core {
namespace {

// Proves that canonical text, signature and headers fit together, with OpenSSL checking what the
// signer produces. This helper exports the public half of the key, decodes the base64 signature
// and runs a SHA-256 verification over the message. It answers false for a key or signature that
// cannot be decoded as well as for a mismatch. The tests go from the text alone, to signing a
// given text, to a whole request whose text is rebuilt from the returned timestamp and nonce.
bool verifies(const DesktopSigningKey& key, std::string_view message, std::string_view signature_base64) {
  std::string spki = encode_spki(key);
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a separate one to
  // move.
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  auto der = base64_decode(signature_base64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && der && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, der->data(), der->size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(CanonicalText, SixLinesWithAnEmptyQueryLine) {
  EXPECT_EQ(canonical_signing_string("get", "/api/vpn/nodes", "", "dev-1", 1700000000123, "n-1"),
            "GET\n/api/vpn/nodes\n\ndev-1\n1700000000123\nn-1");
  // A second question mark stays in the query line, and a negative time is written with its sign.
  EXPECT_EQ(canonical_signing_string("POST", "/x", "a=1?b=2", "d", -5, "n"), "POST\n/x\na=1?b=2\nd\n-5\nn");
}

TEST(RequestSignature, IsDeterministicPerTextAndVerifiesWithThePublicKey) {
  DesktopSigningKey key = generate_signing_key();
  std::string text = canonical_signing_string("GET", "/usage", "", "dev", 1, "nonce");
  std::string first = sign_with_device_key(key, text);
  EXPECT_EQ(first, sign_with_device_key(key, text));
  EXPECT_TRUE(verifies(key, text, first));
  EXPECT_FALSE(verifies(key, text + "x", first));
  EXPECT_FALSE(verifies(generate_signing_key(), text, first));
}

TEST(RequestSignature, SignRequestTakesTheClockAndANewNonceEachCall) {
  // 1,700,000,000 s plus 456 ms must come back as 1700000000456. The clock then stands still, so
  // the nonce is what sets the two signatures apart.
  ManualClock clock = ManualClock::at_unix_seconds(1'700'000'000);
  clock.advance(std::chrono::milliseconds(456));
  ScopedTime time(&clock);
  DesktopSigningKey key = generate_signing_key();
  SignedRequestHeaders a = sign_request("dev-9", "POST", "/auth/web-token", "", key);
  SignedRequestHeaders b = sign_request("dev-9", "POST", "/auth/web-token", "", key);
  EXPECT_EQ(a.timestamp_millis, 1'700'000'000'456);
  EXPECT_EQ(a.nonce.size(), 36u);
  // Index 14 of a 36-character UUID is its version digit; 4 means random.
  EXPECT_EQ(a.nonce[14], '4');
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.signature, b.signature);
  EXPECT_TRUE(verifies(key, canonical_signing_string("POST", "/auth/web-token", "", "dev-9", a.timestamp_millis, a.nonce),
                       a.signature));

  HttpHeaders headers{{"Authorization", "Bearer t"}};
  apply_signed_headers(headers, a);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers.entries()[1], (HttpHeader{"X-App-Device-Id", "dev-9"}));
  EXPECT_EQ(headers.entries()[2], (HttpHeader{"X-App-Timestamp", "1700000000456"}));
  EXPECT_EQ(headers.entries()[3], (HttpHeader{"X-App-Nonce", a.nonce}));
  EXPECT_EQ(headers.entries()[4], (HttpHeader{"X-App-Signature", a.signature}));
}

}  // namespace
}  // namespace velmora::core
