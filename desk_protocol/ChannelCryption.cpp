/*
 * Scrambles audio bytes and single input values with keys set at run time, and undoes the audio
 * scrambling in place. Each process-wide singleton keeps its key and a presence bit in one atomic
 * value, so a reader sees either no key or a whole one, and a key of zero still counts as set.
 * Without a key, Encrypt and Apply leave their output alone and return false.
 */
#include "desk_protocol/ChannelCryption.h"

#include <cstring>

namespace ulmo {

namespace {

constexpr std::uint16_t kAudioKeyPresent = 0x100;
constexpr std::uint64_t kInputKeyPresent = 1ull << 32;

// memcpy reads eight bytes at any alignment; only XOR follows and StoreBlock writes them back the
// same way, so host byte order does not change the result.
std::uint64_t LoadBlock(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreBlock(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void ScrambleAudio(std::uint8_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  // For n = 5, first is 5, the block loop does not run (16 > 5) and the tail loop starts at 8, so
  // only bytes 0 to 4 are written.
  const std::size_t first = n < 8 ? n : 8;
  out[0] = in[0] ^ key;
  for (std::size_t i = 1; i < first; ++i) out[i] = in[i] ^ in[i - 1];
  std::size_t offset = 8;
  for (; offset + 8 <= n; offset += 8) {
    // The block at offset 8 is combined with source bytes 0 to 7, each later block with the source
    // block before it.
    StoreBlock(out + offset, LoadBlock(in + offset) ^ LoadBlock(in + offset - 8));
  }
  for (std::size_t i = offset; i < n; ++i) out[i] = in[i] ^ in[i - 1];
}

void DescrambleAudio(std::uint8_t key, std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  // Forward order: every source byte a step needs has already been recovered in place.
  const std::size_t first = n < 8 ? n : 8;
  data[0] ^= key;
  for (std::size_t i = 1; i < first; ++i) data[i] ^= data[i - 1];
  std::size_t offset = 8;
  for (; offset + 8 <= n; offset += 8) {
    StoreBlock(data + offset, LoadBlock(data + offset) ^ LoadBlock(data + offset - 8));
  }
  for (std::size_t i = offset; i < n; ++i) data[i] ^= data[i - 1];
}

AudioCryption& AudioCryption::shared() {
  static AudioCryption* instance = new AudioCryption();
  return *instance;
}

void AudioCryption::SetKey(std::uint64_t audioKey) {
  // Bit 8 marks presence above the key byte; a key of 0x1234 is stored as 0x134.
  m_audioEncryptKey.store(static_cast<std::uint16_t>(kAudioKeyPresent | (audioKey & 0xFF)),
                          std::memory_order_release);
}

bool AudioCryption::HasKey() const { return (m_audioEncryptKey.load(std::memory_order_acquire) & kAudioKeyPresent) != 0; }

bool AudioCryption::Encrypt(const std::uint8_t* source, std::size_t n, std::uint8_t* destination) const {
  const std::uint16_t key = m_audioEncryptKey.load(std::memory_order_acquire);
  if ((key & kAudioKeyPresent) == 0 || destination == nullptr) return false;
  // An empty source may be null: with n = 0 this returns true and writes nothing.
  if (n > 0 && source == nullptr) return false;
  ScrambleAudio(static_cast<std::uint8_t>(key & 0xFF), source, destination, n);
  return true;
}

InputCryption& InputCryption::shared() {
  static InputCryption* instance = new InputCryption();
  return *instance;
}

void InputCryption::SetKey(std::uint64_t inputKey) {
  m_inputEncryptKey.store(kInputKeyPresent | (inputKey & 0xFFFFFFFFull), std::memory_order_release);
}

bool InputCryption::HasKey() const { return (m_inputEncryptKey.load(std::memory_order_acquire) & kInputKeyPresent) != 0; }

bool InputCryption::Apply(std::int32_t& value) const {
  const std::uint64_t key = m_inputEncryptKey.load(std::memory_order_acquire);
  if ((key & kInputKeyPresent) == 0) return false;
  // The XOR goes through unsigned 32-bit values, so the sign bit flips like any other bit.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) ^ static_cast<std::uint32_t>(key));
  return true;
}

}  // namespace ulmo
