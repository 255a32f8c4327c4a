/*
 * Draws a small textbook RSA pair from a seeded minstd_rand: two distinct primes up to 10000 whose
 * product is at least 100001, the first exponent from 1000 upward that is coprime to phi, and its
 * inverse. GenerateRSAKey seeds the draw with the clock's whole seconds and copies the pair into
 * the shared store under its mutex. Readers take the pair from that store under the same mutex.
 */
#include "streaming/RSAEncryptWrapper.h"

#include <chrono>
#include <random>

#include "desk_protocol/WireBytes.h"

namespace ulmo {

namespace {

// A pair is redrawn while p * q is below this value.
constexpr std::uint64_t kMinimumModulus = 100001;
constexpr std::uint64_t kMinimumPublicExponent = 1000;

bool IsOddPrime(std::uint64_t candidate) {
  // Trial division by odd divisors only, so it is correct only for odd candidates. For example, 9
  // fails at divisor 3, and 3 passes because 3 * 3 > 3.
  for (std::uint64_t divisor = 3; divisor * divisor <= candidate; divisor += 2) {
    if (candidate % divisor == 0) return false;
  }
  return true;
}

// One prime from 2 to 10000, drawn as the headset's peers always drew them: r mod 10000 + 1.
std::uint64_t DrawPrime(std::minstd_rand& generator, std::uint64_t unlike) {
  for (;;) {
    // Candidates run from 1 to 10000. The value 1 and every even number except 2 are skipped, and
    // `unlike` keeps q from equalling p.
    std::uint64_t candidate = generator() % 10000 + 1;
    if (candidate == unlike) continue;
    if (candidate == 2) return candidate;
    if (candidate < 2 || candidate % 2 == 0) continue;
    if (IsOddPrime(candidate)) return candidate;
  }
}

// Euclid's algorithm. For example, Gcd(1000, 12) goes 1000, 12 -> 12, 4 -> 4, 0 and gives 4.
std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    std::uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace

RSAKeyStore& RSAKeyStore::Shared() {
  static RSAKeyStore store;
  return store;
}

std::optional<std::uint64_t> ModularInverse(std::uint64_t x, std::uint64_t m) {
  // A modulus below 2 has no inverse. Otherwise the signed extended Euclidean algorithm tracks the
  // coefficient of x. For example, x = 3, m = 7 gives 5, because 15 mod 7 = 1.
  if (m < 2) return std::nullopt;
  std::int64_t oldR = static_cast<std::int64_t>(x % m), r = static_cast<std::int64_t>(m);
  std::int64_t oldS = 1, s = 0;
  while (r != 0) {
    std::int64_t quotient = oldR / r;
    std::int64_t nextR = oldR - quotient * r;
    oldR = r;
    r = nextR;
    std::int64_t nextS = oldS - quotient * s;
    oldS = s;
    s = nextS;
  }
  if (oldR != 1) return std::nullopt;
  // The coefficient can be negative, so it is reduced into the range 0..m-1.
  std::int64_t inverse = oldS % static_cast<std::int64_t>(m);
  if (inverse < 0) inverse += static_cast<std::int64_t>(m);
  return static_cast<std::uint64_t>(inverse);
}

// Square-and-multiply over the exponent's bits. For example, 3^5 mod 7: 5 = 101b, giving 3 * 81
// mod 7 = 5. With n at most 10^8, each product stays below 10^16 and fits in 64 bits.
std::uint64_t ModularPower(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
  // `1 % modulus` makes a modulus of 1 give 0.
  std::uint64_t result = 1 % modulus;
  base %= modulus;
  while (exponent != 0) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
    exponent >>= 1;
  }
  return result;
}

RSAKeyPair DrawRSAKeyPair(std::uint64_t seed) {
  // A pair whose modulus is too small is redrawn from the same sequence rather than by reseeding
  // with the same second, which would only repeat the pair until the clock moved on.
  std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(seed));
  RSAKeyPair pair{};
  do {
    pair.p = DrawPrime(generator, 0);
    pair.q = DrawPrime(generator, pair.p);
  } while (pair.p * pair.q < kMinimumModulus);
  pair.n = pair.p * pair.q;
  pair.phi = (pair.p - 1) * (pair.q - 1);
  // When both primes are odd, phi is even, so 1000 is always skipped. The search then goes on to
  // 1001 = 7 * 11 * 13 and beyond.
  pair.e = kMinimumPublicExponent;
  while (Gcd(pair.e, pair.phi) != 1) ++pair.e;
  // The smallest k with k*e = 1 (mod phi) is the inverse itself; no need to walk the multiples.
  pair.d = *ModularInverse(pair.e, pair.phi);
  return pair;
}

void RSAEncryptWrapper::GenerateRSAKey() {
  // Whole seconds only, so every call within the same second yields the same pair.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_clock.Wall().time_since_epoch()).count();
  RSAKeyPair pair = DrawRSAKeyPair(static_cast<std::uint64_t>(seconds));
  // The pair is drawn outside the lock and stored under it, so GetRSAPublicKey never sees e from
  // one pair and n from another.
  std::lock_guard lock(m_store.mutex);
  m_store.d = pair.d;
  m_store.e = pair.e;
  m_store.n = pair.n;
  m_store.p = pair.p;
  m_store.q = pair.q;
  m_store.phi = pair.phi;
}

void RSAEncryptWrapper::GetRSAPublicKey(std::uint64_t* e, std::uint64_t* n) const {
  std::lock_guard lock(m_store.mutex);
  if (e) *e = m_store.e;
  if (n) *n = m_store.n;
}

bool RSAEncryptWrapper::HasKeyPair() const {
  std::lock_guard lock(m_store.mutex);
  // d is never 0 for a drawn pair, because 0 * e cannot be 1 mod phi.
  return m_store.d != 0;
}

bool RSAEncryptWrapper::RSADecryptData(const std::uint8_t* data, std::int32_t length, std::uint8_t* output,
                                       std::int32_t* outputLength) const {
  if (outputLength) *outputLength = 0;
  std::uint64_t d, n;
  {
    std::lock_guard lock(m_store.mutex);
    d = m_store.d;
    n = m_store.n;
  }
  if (d == 0 || data == nullptr || output == nullptr || length < 0) return false;
  // For example, 26 bytes give 6 groups, and the last 2 bytes are not read.
  const std::int32_t groups = length / 4;
  for (std::int32_t i = 0; i < groups; ++i) {
    const std::uint8_t* group = data + 4 * i;
    const std::int32_t c = wire::ReadInt32(group);
    // Only residues of this modulus are ciphertexts; anything else would also overflow the products.
    if (c < 0 || static_cast<std::uint64_t>(c) >= n) return false;
    std::uint64_t m = ModularPower(static_cast<std::uint64_t>(c), d, n);
    // A plaintext above 255 is not a wrapped byte, so the whole decrypt fails rather than
    // truncating it.
    if (m > 0xFF) return false;
    output[i] = static_cast<std::uint8_t>(m);
  }
  if (outputLength) *outputLength = groups;
  return true;
}

}  // namespace ulmo
