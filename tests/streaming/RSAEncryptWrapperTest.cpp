/*
 * Checks the small RSA pieces the key exchange rests on, without a host or channel. DrawRSAKeyPair
 * is checked against its invariants over 3000 seeds, ModularInverse against a brute-force search,
 * and RSAEncryptWrapper through a 24-byte round trip and through its refusals. The wrapper draws
 * its pair from the clock's second and shares it through an RSAKeyStore, so two wrappers on one
 * store agree within a second.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "foundation/runtime/Clock.h"
#include "streaming/RSAEncryptWrapper.h"
#include "desk_protocol/WireBytes.h"

namespace ulmo {
namespace {

// Trial division up to the square root, which is enough for p and q of at most 10000.
bool IsPrime(std::uint64_t v) {
  if (v < 2) return false;
  for (std::uint64_t d = 2; d * d <= v; ++d) {
    if (v % d == 0) return false;
  }
  return true;
}

TEST(RSAKeyPair, PropertiesHoldForManySeeds) {
  std::set<std::uint64_t> moduli;
  // Uses 3000 consecutive seeds.
  for (std::uint64_t seed = 1700000000; seed < 1700000000 + 3000; ++seed) {
    SCOPED_TRACE(seed);
    const RSAKeyPair pair = DrawRSAKeyPair(seed);
    ASSERT_NE(pair.p, pair.q);
    ASSERT_TRUE(IsPrime(pair.p) && IsPrime(pair.q));
    ASSERT_LE(pair.p, 10000u);
    ASSERT_LE(pair.q, 10000u);
    ASSERT_EQ(pair.n, pair.p * pair.q);
    ASSERT_GE(pair.n, 100001u);
    ASSERT_LT(pair.n, 1u << 31);  // every ciphertext fits an Int32
    ASSERT_EQ(pair.phi, (pair.p - 1) * (pair.q - 1));
    ASSERT_GE(pair.e, 1000u);
    ASSERT_EQ(std::gcd(pair.e, pair.phi), 1u);
    // e is the smallest value from 1000 upwards that is coprime to phi: every smaller candidate
    // shares a factor with phi.
    for (std::uint64_t smaller = 1000; smaller < pair.e; ++smaller) ASSERT_NE(std::gcd(smaller, pair.phi), 1u);
    ASSERT_GE(pair.d, 1u);
    ASSERT_LT(pair.d, pair.phi);  // so it is the smallest k with k*e = 1 (mod phi)
    ASSERT_EQ(pair.d * pair.e % pair.phi, 1u);
    moduli.insert(pair.n);
  }
  // The 3000 seeds must yield more than 1000 distinct moduli.
  EXPECT_GT(moduli.size(), 1000u);
}

TEST(RSAKeyPair, ModularInverseAgreesWithTheSearchOfMultiples) {
  // For phi 3120 = 2^4·3·5·13, e = 1000 shares the factor 2 and has no inverse. e = 1003 = 17·59
  // is coprime and has one.
  for (std::uint64_t phi : {3120ull, 1000000ull, 99980000ull}) {
    for (std::uint64_t e = 1000; e < 1040; ++e) {
      auto d = ModularInverse(e, phi);
      if (std::gcd(e, phi) != 1) {
        EXPECT_FALSE(d.has_value());
        continue;
      }
      ASSERT_TRUE(d.has_value());
      std::uint64_t k = 1;
      while ((k * e) % phi != 1) ++k;
      EXPECT_EQ(*d, k) << e << " mod " << phi;
    }
  }
}

TEST(RSAEncryptWrapper, RoundTripsTwentyFourKeyBytesAndDependsOnTheClockSecond) {
  ManualClock clock;
  RSAKeyStore store;
  RSAEncryptWrapper wrapper(store, clock);
  std::uint8_t plain[24], block[96], out[24];
  std::int32_t outLength = -1;
  // Before GenerateRSAKey there is no pair, so decryption fails and sets outLength to 0.
  EXPECT_FALSE(wrapper.RSADecryptData(block, 96, out, &outLength));  // no pair yet
  EXPECT_EQ(outLength, 0);

  std::set<std::uint64_t> moduli;
  for (int second = 0; second < 40; ++second) {
    wrapper.GenerateRSAKey();
    std::uint64_t e = 0, n = 0;
    wrapper.GetRSAPublicKey(&e, &n);
    moduli.insert(n);
    // The byte values change with each second. plain[0] = 0 and plain[1] = 255 cover both ends of
    // the byte range.
    for (int i = 0; i < 24; ++i) plain[i] = static_cast<std::uint8_t>(second * 24 + i * 11);
    plain[0] = 0;
    plain[1] = 255;
    for (int i = 0; i < 24; ++i) wire::WriteInt32(block + 4 * i, static_cast<std::int32_t>(ModularPower(plain[i], e, n)));
    ASSERT_TRUE(wrapper.RSADecryptData(block, 96, out, &outLength));
    ASSERT_EQ(outLength, 24);
    ASSERT_EQ(std::memcmp(out, plain, 24), 0);

    // A second wrapper on the same store sees the same pair; within the second, a new request too.
    clock.Advance(std::chrono::milliseconds(999));
    RSAEncryptWrapper other(store, clock);
    other.GenerateRSAKey();
    std::uint64_t n2 = 0;
    other.GetRSAPublicKey(nullptr, &n2);
    ASSERT_EQ(n2, n);
    clock.Advance(std::chrono::milliseconds(1));
  }
  // Over 40 seconds, more than 30 distinct moduli must appear.
  EXPECT_GT(moduli.size(), 30u);
}

TEST(RSAEncryptWrapper, TrailingBytesAreIgnoredAndForeignValuesRefused) {
  ManualClock clock;
  RSAKeyStore store;
  RSAEncryptWrapper wrapper(store, clock);
  wrapper.GenerateRSAKey();
  std::uint64_t e = 0, n = 0;
  wrapper.GetRSAPublicKey(&e, &n);
  // 11 bytes are two whole Int32 values plus 3 trailing bytes. 11/4 rounds down to 2 output bytes.
  std::uint8_t block[11] = {};
  wire::WriteInt32(block, static_cast<std::int32_t>(ModularPower(200, e, n)));
  wire::WriteInt32(block + 4, static_cast<std::int32_t>(ModularPower(7, e, n)));
  std::uint8_t out[2];
  std::int32_t length = 0;
  ASSERT_TRUE(wrapper.RSADecryptData(block, 11, out, &length));
  EXPECT_EQ(length, 2);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[1], 7);

  // 300 is no byte; n and negative values are no residues.
  for (std::int32_t bad : {static_cast<std::int32_t>(ModularPower(300, e, n)), static_cast<std::int32_t>(n), -1}) {
    wire::WriteInt32(block + 4, bad);
    EXPECT_FALSE(wrapper.RSADecryptData(block, 8, out, &length));
    EXPECT_EQ(length, 0);
  }
}

}  // namespace
}  // namespace ulmo
