#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ulmo {

// The stream scrambling the headset undoes: byte 0 is combined with the key's low byte, bytes 1-7
// with the source byte before them, every further full 8-byte block with the source block before
// it, and the last n mod 8 bytes with the source byte before each. A source shorter than 8 bytes
// is scrambled like a shortened first block (there is no byte before byte 0 to combine with).
// `in` and `out` may not overlap.
void ScrambleAudio(std::uint8_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// The exact inverse of ScrambleAudio, in place (the headset's microphone arrives scrambled so).
void DescrambleAudio(std::uint8_t key, std::uint8_t* data, std::size_t n);

// Scrambles the computer's sound with the audio key of the last key block.
class AudioCryption {
 public:
  static AudioCryption& shared();
  AudioCryption() = default;
  AudioCryption(const AudioCryption&) = delete;
  AudioCryption& operator=(const AudioCryption&) = delete;

  // Only the low byte of the key takes part in the scrambling.
  void SetKey(std::uint64_t audioKey);
  bool HasKey() const;
  // False, leaving the destination untouched, with no key or no destination.
  bool Encrypt(const std::uint8_t* source, std::size_t n, std::uint8_t* destination) const;

 private:
  // Presence bit 8 and the key byte, read and written as one value.
  std::atomic<std::uint16_t> m_audioEncryptKey{0};
};

// Applies the input key to single 32-bit values (key codes, cursor positions); applying twice
// gives the value back.
class InputCryption {
 public:
  static InputCryption& shared();
  InputCryption() = default;
  InputCryption(const InputCryption&) = delete;
  InputCryption& operator=(const InputCryption&) = delete;

  // Only the low 32 bits of the key take part.
  void SetKey(std::uint64_t inputKey);
  bool HasKey() const;
  // False, leaving the value unchanged, with no key.
  bool Apply(std::int32_t& value) const;

 private:
  // Presence bit 32 and the key's low half, read and written as one value.
  std::atomic<std::uint64_t> m_inputEncryptKey{0};
};

}  // namespace ulmo
