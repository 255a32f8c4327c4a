#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// The one key pair of the process: the headset wraps its channel keys byte by byte with the
// public half of the last pair made. Textbook RSA over two primes below 10000 - the headset speaks
// exactly this, so it cannot be swapped for a real scheme.
struct RSAKeyStore {
  static RSAKeyStore& Shared();

  std::mutex mutex;
  std::uint64_t d = 0;  // 0 while no pair was made
  std::uint64_t e = 0;
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  std::uint64_t phi = 0;
};

struct RSAKeyPair {
  std::uint64_t d, e, n, p, q, phi;
};

// The pair drawn for a seed: the same seed always gives the same pair.
RSAKeyPair DrawRSAKeyPair(std::uint64_t seed);
// x^-1 mod m by the extended Euclidean algorithm; none when x and m are not coprime.
std::optional<std::uint64_t> ModularInverse(std::uint64_t x, std::uint64_t m);
std::uint64_t ModularPower(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus);

// Works on one key store (the process-wide one unless a test gives its own); the clock's whole
// seconds seed each new pair, so two pairs made within one second are the same pair.
class RSAEncryptWrapper {
 public:
  explicit RSAEncryptWrapper(RSAKeyStore& store = RSAKeyStore::Shared(), Clock& clock = SystemClock::Instance())
      : m_store(store), m_clock(clock) {}

  void GenerateRSAKey();
  void GetRSAPublicKey(std::uint64_t* e, std::uint64_t* n) const;
  bool HasKeyPair() const;

  // Decrypts each whole 4-byte group of `data` (1-3 trailing bytes are ignored) into one byte of
  // `output`, which holds length / 4 bytes. Fails, with *outputLength 0, when no pair exists or a
  // group is not a ciphertext of one byte under the current pair (a stale or foreign key).
  bool RSADecryptData(const std::uint8_t* data, std::int32_t length, std::uint8_t* output,
                      std::int32_t* outputLength) const;

 private:
  RSAKeyStore& m_store;
  Clock& m_clock;
};

}  // namespace ulmo
