/*
 * Provides test fakes for the desk modules and the hub login, so host code can be checked without
 * real capture, input, audio or encoding. Each fake module appends one text line per call to a
 * shared CallLog, and a test reads back the exact order of calls with Take. FakeFactories builds a
 * DeskModuleFactories whose makers all write to the same log. FakeHubSession lets a test set or
 * clear the login from any thread.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk_protocol/DeskModules.h"
#include "desk_protocol/HubSession.h"

namespace ulmo::testing {

// Two lowercase hex digits per byte with single spaces between them, so bytes 01 and ff give "[01
// ff]" and an empty buffer gives "[]".
inline std::string Hex(const std::uint8_t* bytes, std::int32_t length) {
  std::string out = "[";
  for (std::int32_t i = 0; i < length; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    out += b;
  }
  return out + "]";
}

// Every module call in the order the host made it, as one line each.
class CallLog {
 public:
  // Guarded by the mutex because modules may call in from several threads.
  void Add(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  // Hands over every line gathered so far and leaves the log empty, so each Take sees only the
  // calls since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// The shared tail of a logged call, for example " 301 ch2 [0a]" for type 301 on channel 2.
inline std::string Args(std::int32_t t, std::int32_t ch, const std::uint8_t* b, std::int32_t n) {
  return " " + std::to_string(t) + " ch" + std::to_string(ch) + " " + Hex(b, n);
}

// Logs each capture call with its arguments and does nothing else.
class FakeCapture : public CaptureProtocol {
 public:
  explicit FakeCapture(CallLog& log) : m_log(log) {}
  void ProcessMessage(std::int32_t t, std::int32_t ch, const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("capture.ProcessMessage" + Args(t, ch, b, n));
  }
  void ProcessIddEvent(std::int32_t t, const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("capture.ProcessIddEvent " + std::to_string(t) + " " + Hex(b, n));
  }
  void ReleaseAllCaptures() override { m_log.Add("capture.ReleaseAllCaptures"); }
  void OnClientStatusChanged(std::int32_t s) override { m_log.Add("capture.OnClientStatusChanged " + std::to_string(s)); }

 private:
  CallLog& m_log;
};

class FakeInput : public InputProtocol {
 public:
  explicit FakeInput(CallLog& log) : m_log(log) {}
  void StartInputHelper() override { m_log.Add("input.StartInputHelper"); }
  void ProcessInputEvent(std::int32_t t, std::int32_t ch, const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("input.ProcessInputEvent" + Args(t, ch, b, n));
  }
  void SetClientStatus(std::int32_t s) override { m_log.Add("input.SetClientStatus " + std::to_string(s)); }
  void UnlockCursor() override { m_log.Add("input.UnlockCursor"); }

 private:
  CallLog& m_log;
};

class FakeMicrophone : public MicrophoneProtocol {
 public:
  explicit FakeMicrophone(CallLog& log) : m_log(log) {}
  void ProcessAudioInputCommand(std::int32_t t, const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("mic.ProcessAudioInputCommand " + std::to_string(t) + " " + Hex(b, n));
  }
  void SetEncryptKey(std::uint64_t key) override { m_log.Add("mic.SetEncryptKey " + std::to_string(key)); }
  void ReleaseEngineAndRestoreInput() override { m_log.Add("mic.ReleaseEngineAndRestoreInput"); }

 private:
  CallLog& m_log;
};

class FakeEncoder : public EncoderProtocol {
 public:
  explicit FakeEncoder(CallLog& log) : m_log(log) {}
  void ProcessClientMessage(const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("encoder.ProcessClientMessage " + Hex(b, n));
  }
  void ProcessCaptureModuleMessage(const std::uint8_t* b, std::int32_t n) override {
    m_log.Add("encoder.ProcessCaptureModuleMessage " + Hex(b, n));
  }
  void StopAllEncoders() override { m_log.Add("encoder.StopAllEncoders"); }
  void AddConnectIndex() override { m_log.Add("encoder.AddConnectIndex"); }
  void SetEncryptKey(std::uint64_t key) override { m_log.Add("encoder.SetEncryptKey " + std::to_string(key)); }

 private:
  CallLog& m_log;
};

// Every maker captures the log by reference, so the CallLog must outlive each module these
// factories create; the DeskHost argument is ignored.
inline DeskModuleFactories FakeFactories(CallLog& log) {
  DeskModuleFactories f;
  f.capture = [&log](DeskHost&) { return std::make_shared<FakeCapture>(log); };
  f.input = [&log](DeskHost&) { return std::make_shared<FakeInput>(log); };
  f.microphone = [&log] { return std::make_shared<FakeMicrophone>(log); };
  f.encoder = [&log](DeskHost&) { return std::make_shared<FakeEncoder>(log); };
  return f;
}

// A session counts as logged in exactly when its transport is anything other than NONE.
class FakeHubSession : public HubSession {
 public:
  bool IsLoggedIn() const override {
    std::lock_guard lock(m_mutex);
    return m_transport != ConnectionTypes::NONE;
  }
  ConnectionTypes LoginTransport() const override {
    std::lock_guard lock(m_mutex);
    return m_transport;
  }
  std::string LoggedInPeerAddress() const override {
    std::lock_guard lock(m_mutex);
    // The stored peer is reported only for a TCP login, so a USB login given a peer address still
    // reports an empty string.
    return m_transport == ConnectionTypes::TCP ? m_peer : std::string();
  }
  void LogIn(ConnectionTypes via, std::string peer = {}) {
    std::lock_guard lock(m_mutex);
    m_transport = via;
    m_peer = std::move(peer);
  }
  // Also clears the peer, since LogIn replaces it with an empty string.
  void LogOut() { LogIn(ConnectionTypes::NONE); }

 private:
  mutable std::mutex m_mutex;
  ConnectionTypes m_transport = ConnectionTypes::NONE;
  std::string m_peer;
};

}  // namespace ulmo::testing
