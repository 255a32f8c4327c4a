// One unauthenticated packet must not be able to take the process's memory. This binary counts every
// allocation made through operator new, so the peak a packet costs the hub can be bounded.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/hub_server/HubFixture.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* Counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Counted(size); }
void* operator new[](std::size_t size) { return Counted(size); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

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
