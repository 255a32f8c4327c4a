// One unauthenticated packet must not be able to take the process's memory. This binary counts every
// allocation made through operator new, so the peak a packet costs the hub can be bounded.
#include "tests/hub_server/CountedAllocations.h"
#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

constexpr std::int64_t kMemoryBound = 8 * 1024 * 1024;

// {"SN": [[[ ... 0,0,0 ... ]]] } of about `size` bytes with the numbers `depth` arrays deep.
std::string NestedPayload(std::size_t size, int depth) {
  std::string text = R"({"SN":)" + std::string(depth, '[');
  std::size_t closing = static_cast<std::size_t>(depth) + 1;
  text.reserve(size + closing + 2);
  text += '0';
  while (text.size() + 2 + closing <= size) text += ",0";
  text += std::string(depth, ']') + "}";
  return text;
}

class HubMemoryTest : public HubFixture {};

TEST_F(HubMemoryTest, PacketsOfAnySizeAndNestingAreAnsweredUnderAMemoryBound) {
  Start();
  const std::size_t sizes[] = {1024, 60 * 1024, 4 * 1024 * 1024, 32 * 1024 * 1024};
  const int depths[] = {1, 60, 5000};
  struct Kind {
    std::int32_t type;
    bool loggedIn;
  } kinds[] = {{hubtype::kLoginRequest, false}, {hubtype::kPairingIndexRequest, false}, {hubtype::kClientStatus, true}};
  for (const Kind& kind : kinds) {
    for (std::size_t size : sizes) {
      for (int depth : depths) {
        SCOPED_TRACE(std::to_string(kind.type) + " " + std::to_string(size) + " bytes " + std::to_string(depth) + " deep");
        channel->Connect(ConnectionTypes::USB);
        if (kind.loggedIn) Receive(hubtype::kLoginRequest, "{}", ConnectionTypes::USB);
        channel->TakeSent();
        std::string payload = NestedPayload(size, depth);
        log->Lines();
        log->Clear();

        std::int64_t before = g_live.load();
        g_peak = before;
        server->ProcessData(kind.type, 0, reinterpret_cast<const std::uint8_t*>(payload.data()),
                            static_cast<std::int32_t>(payload.size()), ConnectionTypes::USB);
        auto lines = log->Lines();
        EXPECT_LT(g_peak.load() - before, kMemoryBound);

        bool refused = payload.size() > static_cast<std::size_t>(kMaxHubJsonBytes);
        EXPECT_EQ(LoggedAnything("Drop hub packet " + std::to_string(kind.type) + " of "), refused);
        if (kind.type == hubtype::kLoginRequest && !refused) {
          // The cable logs the headset in whatever the request held.
          EXPECT_TRUE(server->IsLoggedIn());
        }
        for (const auto& line : lines) EXPECT_LT(line.size(), 4096u);
        channel->Disconnect(ConnectionTypes::USB);
      }
    }
  }
}

}  // namespace
}  // namespace ulmo::test
