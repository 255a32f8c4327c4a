#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/runtime/Clock.h"
#include "foundation/settings/SettingsStore.h"
#include "tests/foundation/TempFolder.h"
#include "transport/udp/DiscoveryReply.h"
#include "transport/udp/ReplyRateLimiter.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {
namespace {

TEST(DiscoveryReply, ExactLayout) {
  std::string hub = BuildDiscoveryReply(kDefaultServerName, "12655");
  EXPECT_EQ(hub, R"({ "ServerName" :"ULMO Hub Mac","TCP" : 12655 })");
  EXPECT_EQ(hub.size(), 46u);
  std::string desk = BuildDiscoveryReply("Studio", "13655");
  EXPECT_EQ(desk, R"({ "ServerName" :"Studio","TCP" : 13655 })");
  EXPECT_EQ(desk.size(), 40u);
}

TEST(DiscoveryReply, AwkwardNamesStillParseAsJsonAndRoundTrip) {
  const std::string names[] = {
      "Bob's \"quoted\" Mac", "back\\slash\\", "two\nlines\r\n", "tab\tbell\x07" "esc\x1b" "nul",
      "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "", "}\",\"TCP\" : 1 }",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string reply = BuildDiscoveryReply(name, "13655");
    auto json = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply;
    EXPECT_EQ(json["ServerName"], name);
    EXPECT_EQ(json["TCP"], 13655);
    EXPECT_EQ(json.size(), 2u);
  }
}

TEST(DiscoveryReply, NameIsCappedOnACharacterBoundaryAndMadeValidUtf8) {
  std::string longName(254, 'a');
  longName += "\xE2\x9C\x93";  // a 3-byte character across the 255-byte cap
  longName += std::string(100, 'b');
  auto json = nlohmann::json::parse(BuildDiscoveryReply(longName, "1"), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["ServerName"], std::string(254, 'a'));

  auto invalid = nlohmann::json::parse(BuildDiscoveryReply("a\xFF" "b\xC3", "1"), nullptr, false);
  ASSERT_TRUE(invalid.is_object());
  EXPECT_EQ(invalid["ServerName"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(DiscoveryReply, DatagramLogTextIsValidAndCut) {
  std::string shortText = "hello";
  EXPECT_EQ(DatagramLogText(reinterpret_cast<const std::uint8_t*>(shortText.data()), shortText.size()), "hello");
  std::string longText(4096, 'x');
  std::string logged = DatagramLogText(reinterpret_cast<const std::uint8_t*>(longText.data()), longText.size());
  EXPECT_EQ(logged, std::string(kMaxLoggedDatagramBytes, 'x') + "...");
  const std::uint8_t binary[] = {0x80, 'a', 0xFE};
  EXPECT_EQ(DatagramLogText(binary, sizeof binary), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

// The name is read afresh for every reply; anything but a text under the key means the default name.
TEST(ServerNameFromSettings, ReadsTheTextUnderServerNameEachTime) {
  test::TempFolder dir;
  auto store = SettingsStore::OpenAt(dir.Path(), kAppGroupSuite);
  ASSERT_TRUE(store);
  ServerNameProvider name = ServerNameFromSettings(store);
  struct Row {
    const char* what;
    std::optional<SettingValue> stored;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"a name", SettingValue("Studio"), "Studio"},
      {"renamed since", SettingValue("Den \"2\""), "Den \"2\""},
      {"a number", SettingValue(7), std::nullopt},
      {"a dictionary", SettingValue::object({{"ServerName", "x"}}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.stored) {
      store->Set("ServerName", *row.stored);
    } else {
      store->Remove("ServerName");
    }
    EXPECT_EQ(name(), row.expected);
  }
  EXPECT_EQ(ServerNameFromSettings(nullptr)(), std::nullopt);
  SettingsStore::ForgetAllForTests();
}

TEST(ReplyRateLimiter, AllowsABurstThenRefillsWithTime) {
  ManualClock clock;
  ReplyRateLimiter limiter(clock, {10, 10}, {1000, 1000}, 4);
  int allowed = 0;
  for (int i = 0; i < 25; ++i) allowed += limiter.Allow("127.0.0.2");
  EXPECT_EQ(allowed, 10);
  EXPECT_EQ(limiter.TakeSuppressed(), 15u);
  EXPECT_EQ(limiter.TakeSuppressed(), 0u);

  clock.Advance(std::chrono::milliseconds(300));
  allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += limiter.Allow("127.0.0.2");
  EXPECT_EQ(allowed, 3);

  clock.Advance(std::chrono::hours(1));  // refills to the burst, not beyond
  allowed = 0;
  for (int i = 0; i < 30; ++i) allowed += limiter.Allow("127.0.0.2");
  EXPECT_EQ(allowed, 10);
}

// One host flooding uses up its own answers only; many hosts together stop at the overall cap.
TEST(ReplyRateLimiter, EachSenderHasItsOwnShareUnderAnOverallCap) {
  ManualClock clock;
  ReplyRateLimiter limiter(clock, {2, 4}, {20, 20}, 64);
  int flooder = 0;
  for (int i = 0; i < 10000; ++i) flooder += limiter.Allow("127.0.0.2");
  EXPECT_EQ(flooder, 4);
  EXPECT_TRUE(limiter.Allow("127.0.0.3")) << "the headset is still answered";

  int many = 0;
  for (int host = 10; host < 40; ++host) many += limiter.Allow("127.0.0." + std::to_string(host));
  EXPECT_EQ(many, 20 - 4 - 1);

  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.Allow("127.0.0.3"));
}

// Senders are remembered up to the bound; the one heard from least recently is forgotten first.
TEST(ReplyRateLimiter, RemembersABoundedNumberOfSenders) {
  ManualClock clock;
  ReplyRateLimiter limiter(clock, {1, 1}, {1e9, 1e9}, 3);
  EXPECT_TRUE(limiter.Allow("127.0.0.2"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.Allow("127.0.0.3"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.Allow("127.0.0.4"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(limiter.Allow("127.0.0.3")) << "heard again, now the most recent";
  for (int host = 10; host < 1000; ++host) {
    limiter.Allow("127.0.0." + std::to_string(host));
    EXPECT_LE(limiter.TrackedSenders(), 3u);
  }
  EXPECT_EQ(limiter.TrackedSenders(), 3u);
}

// The overall rate is split between the senders heard lately: 128 hosts asking 200 times a second
// in all leave a headset asking twice a second its answers, and all of them together stay under
// the overall rate.
TEST(ReplyRateLimiter, ASenderThatAsksRarelyIsAnsweredWhileManyFlood) {
  ManualClock clock;
  const ReplyRateLimiter::Rate overall{256, 256};
  ReplyRateLimiter limiter(clock, {2, 4}, overall, 256);
  int headset = 0;
  int all = 0;
  constexpr int kTicks = 4000;  // 5 ms each: 20 s
  for (int tick = 0; tick < kTicks; ++tick) {
    all += limiter.Allow("127.0.1." + std::to_string(tick % 128));
    if (tick % 100 == 0 && tick >= kTicks - 1200) headset += limiter.Allow("127.0.0.3");
    clock.Advance(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(headset, 12) << "every one of its last 12 asks";
  EXPECT_LE(all, 20 * 256 + 256);

  // Far more senders than the overall rate allows each: every one still gets its fair share.
  ReplyRateLimiter crowded(clock, {2, 4}, {20, 20}, 256);
  std::map<int, int> answers;
  for (int tick = 0; tick < 20000; ++tick) {  // 1 ms each, 200 senders: 5 asks a second each
    int sender = tick % 200;
    answers[sender] += crowded.Allow("127.0.2." + std::to_string(sender));
    clock.Advance(std::chrono::milliseconds(1));
  }
  int total = 0;
  for (const auto& [sender, n] : answers) {
    total += n;
    EXPECT_GE(n, 1) << sender;
  }
  EXPECT_LE(total, 20 * 20 + 20 + 200 * 4);
}

}  // namespace
}  // namespace ulmo
