/*
 * Tests the key exchange the desk host runs over the fake channel: the public key it publishes,
 * the key blocks it accepts and the blocks it refuses. Most tests start the host, ask for a public
 * key, wrap kKeys with it and feed the block back. They then check the replies sent, the calls the
 * fake modules logged, and what the audio and input scramblers hold. The pair depends on the
 * clock's second, so tests move the manual clock to draw a new one.
 */
#include <gmock/gmock.h>

#include "tests/streaming/DeskHostFixture.h"

namespace ulmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fields are in the order audio, video and input.
const ChannelKeys kKeys{0x1122334455667788ull, 0x0102030405060708ull, 0xA0B0C0D0E0F00011ull};

class KeyExchange : public DeskHostFixture {
 protected:
  void RequestKey() {
    Receive(desk::KX_DATA_TYPE_REQUEST_PUBLIC_KEY, 0);
  }
  std::vector<std::int32_t> SentTypes() {
    std::vector<std::int32_t> types;
    // TakeSent consumes the sends, so each call sees only what was sent since the previous call.
    for (auto& s : channel->TakeSent()) types.push_back(s.dataType);
    return types;
  }
  // Is this exactly the audio and input key of kKeys in the scramblers?
  bool ScramblersHoldTheKeys() {
    // On zero input, the first encrypted byte must equal the audio key's low byte. Applying the
    // input key to 0 must give the input key's low 32 bits.
    std::uint8_t in[8] = {}, out[8] = {};
    std::int32_t value = 0;
    return audio.Encrypt(in, 8, out) && out[0] == (kKeys.audio & 0xFF) && input.Apply(value) &&
           static_cast<std::uint32_t>(value) == static_cast<std::uint32_t>(kKeys.input);
  }
};

TEST_F(KeyExchange, ThePublishedKeyIsTheClockSecondsPair) {
  StartGranted();
  RequestKey();
  // The expected pair is the one DrawRSAKeyPair gives for the clock's second at start.
  RSAKeyPair expected = DrawRSAKeyPair(1700000000);
  auto record = LastSent(desk::KX_DATA_TYPE_PUBLIC_KEY);
  ASSERT_EQ(record.size(), 16u);
  EXPECT_EQ(PublishedE(), expected.e);
  EXPECT_EQ(PublishedN(), expected.n);

  // Within the same second the same pair; in another second, a fresh one.
  clock.Advance(std::chrono::milliseconds(900));
  RequestKey();
  EXPECT_EQ(PublishedN(), expected.n);
  clock.Advance(std::chrono::seconds(1));
  RequestKey();
  EXPECT_EQ(PublishedN(), DrawRSAKeyPair(1700000001).n);
}

TEST_F(KeyExchange, KeyBlocksOf96To99BytesSetEveryKey) {
  // Covers four lengths, 96 to 99 bytes, with trailing 0xFF bytes that must be ignored. Resetting
  // the service at the end of each pass lets StartGranted build a fresh one.
  for (int extra = 0; extra <= 3; ++extra) {
    SCOPED_TRACE(extra);
    StartGranted();
    RequestKey();
    auto block = WrapKeys(kKeys, PublishedE(), PublishedN());
    block.resize(96 + extra, 0xFF);
    channel->TakeSent();
    Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, block);
    EXPECT_THAT(SentTypes(), ElementsAre(desk::KX_DATA_TYPE_KEYS_RECEIVED));
    // Only the video and audio keys reach modules, encoder first. The input key goes only to the
    // input scrambler.
    EXPECT_THAT(calls.Take(), ElementsAre("encoder.SetEncryptKey " + std::to_string(kKeys.video),
                                          "mic.SetEncryptKey " + std::to_string(kKeys.audio)));
    EXPECT_TRUE(ScramblersHoldTheKeys());
    service.reset();
  }
}

TEST_F(KeyExchange, RefusedKeyBlocksKeepTheOldKeysAndGetNoReply) {
  StartGranted();
  // Before any public-key request there is no pair to decrypt with.
  RequestKey();  // makes the pair the stale block below is wrapped with
  // The stale block is wrapped with the first pair. After the clock moves a second, the new
  // request replaces that pair, so the stale block no longer decrypts to bytes and is refused.
  auto stale = WrapKeys({1, 2, 3}, PublishedE(), PublishedN());
  clock.Advance(std::chrono::seconds(1));
  RequestKey();
  const std::uint64_t n = PublishedN();
  auto good = WrapKeys(kKeys, PublishedE(), n);
  Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, good);
  channel->TakeSent();
  calls.Take();

  auto shortBlock = good;
  shortBlock.resize(95);
  auto longBlock = good;
  longBlock.resize(100);
  auto negative = good;
  // Offset 40 is the eleventh ciphertext, made negative.
  wire::WriteInt32(negative.data() + 40, -5);
  auto aboveModulus = good;
  // A ciphertext equal to n is not below the modulus.
  wire::WriteInt32(aboveModulus.data(), static_cast<std::int32_t>(n));
  // Six refused blocks: 95 bytes, 100 bytes, stale, negative, equal to n, and empty. None gets a
  // reply or a module call, and the keys from `good` stay.
  for (const auto& block : {shortBlock, longBlock, stale, negative, aboveModulus, std::vector<std::uint8_t>{}}) {
    Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, block);
  }
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_TRUE(ScramblersHoldTheKeys());
}

TEST_F(KeyExchange, AKeyBlockBeforeAnyPublicKeyIsRefused) {
  StartGranted();
  // No pair has been drawn yet, so the block is refused whatever e and n it was wrapped with.
  Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, WrapKeys(kKeys, 1009, 100127));
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  EXPECT_FALSE(audio.HasKey());
  EXPECT_FALSE(input.HasKey());
}

TEST_F(KeyExchange, WhilePausedThePairAndKeysChangeButNothingIsSent) {
  StartGranted();
  // While paused, the request still draws a pair and the block still sets the keys, but neither
  // gets a reply.
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  RequestKey();
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  RSAKeyPair pair = DrawRSAKeyPair(1700000000);
  Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, WrapKeys(kKeys, pair.e, pair.n));
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  EXPECT_TRUE(ScramblersHoldTheKeys());
}

TEST_F(KeyExchange, KeysSentDuringThePermissionWaitReachTheModulesWhenTheyAreMade) {
  // With permissions denied, Start blocks in its wait. StartInBackground returns once the channel
  // is up.
  permissions->SetAll(false);
  StartInBackground();
  RequestKey();
  Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, WrapKeys(kKeys, PublishedE(), PublishedN()));
  // Both replies go out even though no modules exist yet. The keys are held until the modules are
  // made.
  EXPECT_THAT(SentTypes(), ElementsAre(desk::KX_DATA_TYPE_PUBLIC_KEY, desk::KX_DATA_TYPE_KEYS_RECEIVED));
  EXPECT_TRUE(ScramblersHoldTheKeys());

  permissions->SetAll(true);
  // Once permissions are granted, advancing the clock lets the wait finish and build the modules.
  // Joining then ensures Start has returned before the calls are read.
  ASSERT_TRUE(AdvanceUntil([&] { return service->EncodeModule() != nullptr; }));
  starter.join();
  EXPECT_THAT(calls.Take(), ElementsAre("encoder.SetEncryptKey " + std::to_string(kKeys.video),
                                        "mic.SetEncryptKey " + std::to_string(kKeys.audio)));
}


TEST_F(KeyExchange, TheKeysReachNeitherTheLogNorTheConsole) {
  StartGranted();
  logs->Clear();
  ::testing::internal::CaptureStdout();
  RequestKey();
  Receive(desk::KX_DATA_TYPE_KEY_BLOCK, 0, WrapKeys(kKeys, PublishedE(), PublishedN()));
  std::string written = ::testing::internal::GetCapturedStdout();
  for (const auto& line : logs->Lines()) written += line + "\n";
  ASSERT_TRUE(ScramblersHoldTheKeys());
  for (std::uint64_t key : {kKeys.audio, kKeys.video, kKeys.input}) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(key));
    EXPECT_EQ(written.find(std::to_string(key)), std::string::npos) << written;
    EXPECT_EQ(written.find(hex), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace ulmo::testing
