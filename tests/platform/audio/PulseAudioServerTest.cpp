#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "foundation/process/Process.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/audio/linux/PulseAudioDevices.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Needs the private PulseAudio server that scripts/test.sh starts.
class PulseAudioServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
  }
  void TearDown() override {
    for (const auto& module : m_modules) RunProcess({"pactl", "unload-module", module});
  }
  // Loads a module; arguments go to pactl as one argument list, no shell.
  void Load(const std::string& module, const std::string& arguments) {
    auto result = RunProcess({"pactl", "load-module", module, arguments});
    ASSERT_EQ(result.exitStatus, 0) << module << " " << arguments << ": " << result.output;
    std::string index = result.output.substr(0, result.output.find('\n'));
    m_modules.insert(m_modules.begin(), index);  // unloaded in reverse order
  }
  std::vector<std::string> m_modules;
};

TEST_F(PulseAudioServerTest, ListsDevicesOfBothDirectionsByDescriptionAndFindsTheUlmoHubMic) {
  const std::string sink = "ulmo_test_" + std::to_string(::getpid());
  PulseAudioDevices devices;
  ASSERT_FALSE(IsUlmoHubMicPresent(devices.DeviceNames())) << "an earlier test left \"ULMO Hub Mic\" on the shared server";
  // A playback device alone under the name counts: the list holds every device, not only inputs.
  Load("module-null-sink", "sink_name=" + sink + " sink_properties='device.description=\"ULMO Hub Mic\"'");
  // PipeWire lists a loaded device, and drops an unloaded one, a moment later: the list once the
  // name shows (or has gone), or as it is after two seconds.
  auto settled = [&](const std::string& name, bool present) {
    auto names = devices.DeviceNames();
    for (int i = 0; i < 100 && names && Contains(*names, name) != present; ++i) {
      std::this_thread::sleep_for(20ms);
      names = devices.DeviceNames();
    }
    return names;
  };
  auto names = settled("Monitor of ULMO Hub Mic", true);
  ASSERT_TRUE(names);
  EXPECT_TRUE(Contains(*names, "ULMO Hub Mic"));
  EXPECT_TRUE(Contains(*names, "Monitor of ULMO Hub Mic"));
  EXPECT_TRUE(IsUlmoHubMicPresent(devices.DeviceNames()));

  // A recording device under the name counts as well.
  RunProcess({"pactl", "unload-module", m_modules.front()});
  m_modules.erase(m_modules.begin());
  Load("module-null-sink", "sink_name=" + sink + " sink_properties=device.description=" + sink);
  Load("module-remap-source", "master=" + sink + ".monitor source_name=" + sink +
                                  "_in source_properties='device.description=\"ULMO Hub Mic\"'");
  settled("Monitor of " + sink, true);
  names = settled("ULMO Hub Mic", true);
  ASSERT_TRUE(names);
  EXPECT_TRUE(Contains(*names, "Monitor of " + sink));
  EXPECT_TRUE(IsUlmoHubMicPresent(devices.DeviceNames()));

  // Unloaded devices leave the list.
  for (const auto& module : m_modules) RunProcess({"pactl", "unload-module", module});
  m_modules.clear();
  settled("ULMO Hub Mic", false);
  names = settled(sink, false);
  ASSERT_TRUE(names);
  EXPECT_FALSE(Contains(*names, sink));
  EXPECT_FALSE(IsUlmoHubMicPresent(devices.DeviceNames()));
}

}  // namespace
}  // namespace ulmo
