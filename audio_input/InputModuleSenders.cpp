// The local pointer towards the headset: clicks, wheel, paced movement and the cursor shape.
#include <limits>
#include <string>

#include "audio_input/InputModule.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"

namespace ulmo {

namespace {

// Data type of the pointer reports to the headset; the channel selects click (2), movement (4) or
// wheel (7).
constexpr std::int32_t kPointerReport = 1400;
constexpr std::int32_t kCaptureReply = 1101;
constexpr std::int32_t kCursorShapeReplyCode = 4005;

// Clamps instead of wrapping: 2147483600 + 100 gives 2147483647.
std::int32_t SaturatingAdd(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

}  // namespace

// After starting the helper, routes each of its local pointer reports into the matching sender
// below.
void InputModule::StartInputHelper() {
  m_InputHelper->Start();
  m_InputHelper->SetOnServerMouseMovementCallback([this](std::int32_t dx, std::int32_t dy) { SendMouseMovement(dx, dy); });
  m_InputHelper->SetOnServerMouseClickedCallback([this](std::uint32_t code) { SendMouseClicked(code); });
  m_InputHelper->SetOnServerMouseChangeCursorImage([this](std::int32_t shape) { SendCursorImage(shape); });
  m_InputHelper->SetOnServerMouseWheelScrollCallback([this](std::int32_t value) { SendMouseWheel(value); });
}

// A new status can open or close the send gate; the helper is also woken.
void InputModule::SetClientStatus(std::int32_t status) {
  m_clientStatus = status;
  m_InputHelper->Wake();
}

// Reports go out only while a client is connected and its status is not 1.
bool InputModule::SendGateOpen() const { return m_host.IsClientConnected() && m_clientStatus.load() != 1; }

void InputModule::SendMouseClicked(std::uint32_t code) {
  if (!SendGateOpen()) return;
  PrintLine("process input module event " + std::to_string(code));
  std::uint8_t record[4];
  wire::WriteInt32(record, static_cast<std::int32_t>(code));
  m_host.SendModuleData(kPointerReport, 2, record, sizeof record);
}

void InputModule::SendMouseWheel(std::int32_t value) {
  if (!SendGateOpen()) return;
  // The wheel value sits at bytes 4 to 7 of a 24-byte record; the other bytes stay zero.
  std::uint8_t record[24] = {};
  wire::WriteInt32(record + 4, value);
  m_host.SendModuleData(kPointerReport, 7, record, sizeof record);
}

void InputModule::SendMouseMovement(std::int32_t dx, std::int32_t dy) {
  // Runs synchronously on the serial queue, so the caller waits and no two records are built at
  // once.
  m_mouseMovementDispatchQueue.sync([&] {
    std::uint8_t record[16] = {};
    {
      std::lock_guard lock(m_mousePosLock);
      if (!SendGateOpen()) return;
      SteadyTime now = m_env.clock->Steady();
      // Moves within 1/60 s of the last sent record are added up instead of sent. For example,
      // steps of 3 at 0, 5 and 10 ms send 3, then hold 3 and 6; a step of 2 at 20 ms then sends 8.
      if (m_lastMousePosUpdate && now - *m_lastMousePosUpdate <= kMouseUpdateInterval) {
        m_accX = SaturatingAdd(m_accX, dx);
        m_accY = SaturatingAdd(m_accY, dy);
        return;
      }
      // The record holds zero, dx, dy, and the headset's last lock timestamp.
      wire::WriteInt32(record + 4, SaturatingAdd(dx, m_accX));
      wire::WriteInt32(record + 8, SaturatingAdd(dy, m_accY));
      wire::WriteInt32(record + 12, static_cast<std::int32_t>(m_InputHelper->curTimestamp.load()));
      m_lastMousePosUpdate = now;
      m_accX = m_accY = 0;
    }
    // Sent outside the lock but still on the serial queue, so records leave in the order built.
    m_host.SendModuleData(kPointerReport, 4, record, sizeof record);
  });
}

// A cursor shape goes as a capture reply with code 4005 followed by the shape, and it skips the
// send gate the other senders check.
void InputModule::SendCursorImage(std::int32_t shape) {
  std::uint8_t record[8];
  wire::WriteInt32(record, kCursorShapeReplyCode);
  wire::WriteInt32(record + 4, shape);
  m_host.SendModuleData(kCaptureReply, 0, record, sizeof record);
}

}  // namespace ulmo
