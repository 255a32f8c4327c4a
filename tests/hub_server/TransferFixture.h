#pragma once

// What the transfer suites share: a headset-client package and a log folder of the test's own,
// the headset's transfer messages, and a collector for callbacks called on other threads.

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/ProcessUtils.h"
#include "hub_server/HubJson.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo::test {

// Bytes that differ from chunk to chunk, so a chunk sent twice or out of place changes the digest.
inline std::vector<std::uint8_t> PatternBytes(std::size_t size, unsigned seed = 7) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 4068) & 0xFF);
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Md5Of(const std::vector<std::uint8_t>& bytes) {
  return Md5HexString(std::span<const std::uint8_t>(bytes));
}

// A headset's answer: "CmdKey", "Error", "Message" and any further members, in order.
inline std::string Reply(const std::string& cmdKey, int error, const HubJson& extra = HubJson::object()) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["Error"] = error;
  j["Message"] = error == 0 ? "success" : "failed";
  for (const auto& [key, value] : extra.items()) j[key] = value;
  return CompactJson(j);
}

// Values handed to a callback from any thread.
template <typename T>
class Collected {
 public:
  std::function<void(T)> Callback() {
    return [this](T value) {
      std::lock_guard lock(m_mutex);
      m_values.push_back(std::move(value));
    };
  }
  std::vector<T> Values() const {
    std::lock_guard lock(m_mutex);
    return m_values;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<T> m_values;
};

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ulmo::test
