// The sound suites run twice: on the private PulseAudio, and (ctest sets ULMO_TEST_SOUND_SERVER=
// pipewire) on the private PipeWire's PulseAudio server that scripts/test-env.sh names in
// ULMO_TEST_PIPEWIRE_PULSE_SERVER. Done before main, so the test's own connections and every program
// it starts (paplay, pactl) reach the same server. Without that server the PipeWire run skips: the
// tests skip when ULMO_TEST_PULSE is not set.
#include <cstdlib>
#include <cstring>

namespace {

struct SoundServerChoice {
  SoundServerChoice() {
    const char* server = std::getenv("ULMO_TEST_SOUND_SERVER");
    if (server == nullptr || std::strcmp(server, "pipewire") != 0) return;
    const char* address = std::getenv("ULMO_TEST_PIPEWIRE_PULSE_SERVER");
    if (address != nullptr && *address != '\0') {
      setenv("PULSE_SERVER", address, 1);
      setenv("ULMO_TEST_PULSE", "1", 1);
    } else {
      unsetenv("ULMO_TEST_PULSE");
    }
  }
};

const SoundServerChoice g_choice;

}  // namespace
