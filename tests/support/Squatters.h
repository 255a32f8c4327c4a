#pragma once

// Strangers on the network that connect to the hub port and do not log in, for the tests that show
// they cannot keep a paired headset out: silent, silent after a pairing request, six reconnecting
// in turn whenever the hub closes them, or one trickling a login a byte at a time. They go on
// until the object is destroyed. The wire values are written from the headset's side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ScriptedHeadset.h"

namespace ulmo::testing {

enum class SquatterKind { Silent, PairingThenSilent, RotatingSix, SlowSender };

struct SquatterRow {
  const char* name;
  SquatterKind kind;
};

inline const std::vector<SquatterRow>& SquatterRows() {
  static const std::vector<SquatterRow> rows = {{"silent", SquatterKind::Silent},
                                                {"pairing request then silent", SquatterKind::PairingThenSilent},
                                                {"rotating x6", SquatterKind::RotatingSix},
                                                {"slow sender", SquatterKind::SlowSender}};
  return rows;
}

class Squatters {
 public:
  Squatters(std::uint16_t port, SquatterKind kind) {
    for (int i = 0; i < (kind == SquatterKind::RotatingSix ? 6 : 1); ++i) {
      m_threads.emplace_back([this, port, kind] { Squat(port, kind); });
    }
  }
  ~Squatters() {
    m_stop = true;
    for (auto& thread : m_threads) thread.join();
  }
  Squatters(const Squatters&) = delete;
  Squatters& operator=(const Squatters&) = delete;

 private:
  void Squat(std::uint16_t port, SquatterKind kind) {
    ScriptedHeadset stranger;
    do {
      if (!stranger.Connect(port)) break;
      if (kind == SquatterKind::PairingThenSilent) stranger.Send(102, 0, R"({"SN":"X","PairingIndex":"1111"})");
      auto login = ScriptedHeadset::EncodePacket(101, 0, "{}", 2);
      for (std::size_t at = 0; !m_stop && stranger.IsConnected(); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        if (kind == SquatterKind::SlowSender && at < login.size()) stranger.SendRaw(&login[at++], 1);
      }
    } while (kind == SquatterKind::RotatingSix && !m_stop);
  }

  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// A paired headset that connects and logs in with its key, again whenever it is closed, until it is
// in or the limit passes. The seconds it took, or a negative number when it never got in; `headset`
// is the logged-in connection.
inline double SecondsUntilKeyedLoginIsIn(ScriptedHeadset& headset, std::uint16_t port, const std::string& serial,
                                         const std::string& key, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  const std::string login = R"({"SN":")" + serial + R"(","Key":")" + key + R"("})";
  while (std::chrono::steady_clock::now() < deadline) {
    if (!headset.Connect(port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    headset.Send(101, 0, login);
    while (headset.IsConnected() && std::chrono::steady_clock::now() < deadline) {
      auto answer = headset.Expect(1, std::chrono::milliseconds(100));
      auto json = answer ? nlohmann::json::parse(answer->Text(), nullptr, false) : nlohmann::json();
      if (json.is_object() && json.value("LoginResult", -1) == 0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
  return -1;
}

}  // namespace ulmo::testing
