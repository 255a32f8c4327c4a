/*
 * Checks that PulseAudioDevices yields no device list when the server named by PULSE_SERVER cannot
 * be reached, whether the socket path is missing or a socket accepts connections but never
 * replies. Each test sets PULSE_SERVER before building the object and unsets it at the end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/process/ProcessUtils.h"
#include "platform/audio/linux/PulseAudioDevices.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

TEST(PulseAudioDevicesTest, NoServerGivesNoList) {
  setenv("PULSE_SERVER", "unix:/nonexistent/ulmo-test/native", 1);
  PulseAudioDevices devices(2000ms);
  EXPECT_EQ(devices.DeviceNames(), std::nullopt);
  // An absent list counts as no ULMO Hub Mic.
  EXPECT_FALSE(IsUlmoHubMicPresent(devices.DeviceNames()));
  unsetenv("PULSE_SERVER");
}

TEST(PulseAudioDevicesTest, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut) {
  // A socket that takes connections into its backlog and never speaks.
  std::string path = "/tmp/ulmo-silent-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections then succeed without any accept, so only the time-out can end the wait.
  ASSERT_EQ(::listen(fd, 4), 0);
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  PulseAudioDevices devices(300ms);
  EXPECT_EQ(devices.DeviceNames(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // a guard against hanging
  unsetenv("PULSE_SERVER");
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace ulmo
