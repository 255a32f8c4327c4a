/*
 * Tests the audio scrambling against a byte-by-byte reference at edge-case lengths and checks that
 * DescrambleAudio undoes it. It also checks that only the low key byte matters, that Encrypt
 * writes nothing without a key or destination, and that InputCryption combines a value with the
 * low 32 bits of its key, undoing itself when applied twice.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "desk_protocol/ChannelCryption.h"

namespace ulmo {
namespace {

// The scrambling byte by byte, straight from its description: byte 0 with the key, 1-7 with the
// byte before, full blocks with the block before, the tail with the byte before.
std::vector<std::uint8_t> Reference(std::uint8_t k, const std::vector<std::uint8_t>& in) {
  const std::size_t n = in.size();
  // Below 8 bytes there is no full block, so every byte after 0 uses the one before. Otherwise the
  // tail starts at n − n % 8: for n = 12 that is 8, while for n = 23 bytes 8–15 form a block and
  // 16–22 are tail.
  const std::size_t blocksEnd = n < 8 ? n : n - n % 8;
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) {
      // Every rule combines with input bytes, not with bytes already produced.
      out[i] = in[0] ^ k;
    } else if (i < 8 || i >= blocksEnd) {
      out[i] = in[i] ^ in[i - 1];
    } else {
      out[i] = in[i] ^ in[i - 8];
    }
  }
  return out;
}

std::vector<std::uint8_t> Source(std::size_t n) {
  std::vector<std::uint8_t> in(n);
  // Gives each position a different, repeatable byte, so mixing up neighbours shows up.
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(0x31 + 17 * i + (i * i) % 7);
  return in;
}

TEST(AudioScrambler, MatchesTheByteRulesAndRoundTripsForEveryLength) {
  // The lengths cover empty input, a partial block, an exact block, a block plus tail, two blocks,
  // and a large buffer.
  for (std::size_t n : {0u, 1u, 5u, 8u, 12u, 16u, 23u, 4096u}) {
    SCOPED_TRACE(n);
    const auto in = Source(n);
    AudioCryption audio;
    audio.SetKey(0x5A);
    // The one extra 0xEE byte guards against writing past n.
    std::vector<std::uint8_t> out(n + 1, 0xEE);
    ASSERT_TRUE(audio.Encrypt(in.data(), n, out.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), Reference(0x5A, in));
    EXPECT_EQ(out[n], 0xEE) << "wrote past the end";

    // Descrambling runs in place on the scrambled bytes and must give back the source.
    DescrambleAudio(0x5A, out.data(), n);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), in);
  }
}

TEST(AudioScrambler, KnownBytes) {
  // 12 bytes: the first block, then four tail bytes each combined with the byte before.
  const std::vector<std::uint8_t> in{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x01, 0x02, 0x04, 0x08};
  // Worked values: byte 0 is 0x10 ^ 0x0F = 0x1F, and tail byte 8 is 0x01 ^ 0x80 = 0x81 because it
  // uses the byte before.
  const std::vector<std::uint8_t> expected{0x1F, 0x30, 0x10, 0x70, 0x10, 0x30, 0x10, 0xF0, 0x81, 0x03, 0x06, 0x0C};
  std::vector<std::uint8_t> out(12);
  ScrambleAudio(0x0F, in.data(), out.data(), in.size());
  EXPECT_EQ(out, expected);
  // 16 bytes: the second block is combined with the first one.
  std::vector<std::uint8_t> in16(16, 0);
  in16[0] = 0xAA;
  in16[8] = 0x0F;
  std::vector<std::uint8_t> out16(16);
  ScrambleAudio(0, in16.data(), out16.data(), 16);
  EXPECT_EQ(out16[1], 0xAA);
  // Byte 8 combines with byte 0: 0x0F ^ 0xAA = 0xA5. Byte 9 combines with byte 1, which is 0,
  // giving 0.
  EXPECT_EQ(out16[8], 0xA5);
  EXPECT_EQ(out16[9], 0x00);
}

TEST(AudioScrambler, OnlyByteZeroDependsOnTheKeyAndOnlyItsLowByte) {
  const auto in = Source(23);
  std::vector<std::uint8_t> a(23), b(23), c(23);
  AudioCryption audio;
  audio.SetKey(0x01);
  audio.Encrypt(in.data(), 23, a.data());
  audio.SetKey(0x02);
  audio.Encrypt(in.data(), 23, b.data());
  // This key shares its low byte, 0x02, with the previous one, so the output must match b exactly.
  audio.SetKey(0xFFFF'FFFF'0000'0002ull);
  audio.Encrypt(in.data(), 23, c.data());
  EXPECT_NE(a[0], b[0]);
  EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), b.begin() + 1));
  EXPECT_EQ(b, c);
}

TEST(AudioScrambler, WithoutKeyOrDestinationNothingIsWritten) {
  const auto in = Source(16);
  std::vector<std::uint8_t> out(16, 0x77);
  AudioCryption audio;
  EXPECT_FALSE(audio.HasKey());
  EXPECT_FALSE(audio.Encrypt(in.data(), 16, out.data()));
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0x77));
  audio.SetKey(0);  // zero is a key like any other
  // A null destination fails even with a key set.
  EXPECT_FALSE(audio.Encrypt(in.data(), 16, nullptr));
  EXPECT_TRUE(audio.Encrypt(in.data(), 16, out.data()));
  // A null source with zero length succeeds, since there is nothing to read.
  EXPECT_TRUE(audio.Encrypt(nullptr, 0, out.data()));
}

TEST(InputScrambler, AppliesTheLowHalfOfTheKeyAndUndoesItself) {
  InputCryption input;
  std::int32_t value = 57;
  // Without a key Apply reports false and leaves the value untouched.
  EXPECT_FALSE(input.Apply(value));
  EXPECT_EQ(value, 57);

  const struct {
    std::uint64_t key;
    std::int32_t in;
    std::int32_t out;
  } cases[] = {
      {0x0000'0000'0000'00FFull, 0x12, 0xED},
      {0xDEAD'BEEF'0000'00FFull, 0x12, 0xED},
      {0x0000'0000'8000'0000ull, 1, static_cast<std::int32_t>(0x8000'0001u)},
      {0xFFFF'FFFF'FFFF'FFFFull, 0, -1},
  };
  for (const auto& c : cases) {
    input.SetKey(c.key);
    std::int32_t v = c.in;
    ASSERT_TRUE(input.Apply(v));
    EXPECT_EQ(v, c.out);
    // A second Apply with the same key restores the input, as a plain XOR does.
    ASSERT_TRUE(input.Apply(v));
    EXPECT_EQ(v, c.in);
  }
}

}  // namespace
}  // namespace ulmo
