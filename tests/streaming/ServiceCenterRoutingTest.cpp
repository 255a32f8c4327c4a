/*
 * Table-driven checks of how the desk host routes each data type. A packet arrives either from the
 * headset through Receive or from a module through SendModuleData. It must call exactly the
 * expected module methods, send exactly the expected packets and leave any expected log fragment.
 * Each Row runs on its own fixture, started with or without modules and optionally paused first.
 * The calls recorder and the channel are drained with Take, so only the routed packet's effects
 * are compared. Further tests cover client-status messages, which set the shared status and notify
 * capture and input. A final sequence of steps compares console lines and normalised log lines
 * exactly, with host state carrying from step to step.
 */
#include <gmock/gmock.h>

#include <functional>

#include "tests/streaming/DeskHostFixture.h"

namespace ulmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Comparable copy of one sent packet without its priority, which is checked separately; the
// defaulted == lets whole vectors be compared with EXPECT_EQ.
struct SentPacket {
  std::int32_t dataType;
  std::int32_t channel;
  std::vector<std::uint8_t> bytes;
  bool operator==(const SentPacket&) const = default;
};

// Lets gtest show a mismatching packet as type, "ch" plus channel and the bytes through Hex,
// instead of a raw struct dump.
void PrintTo(const SentPacket& p, std::ostream* os) {
  *os << "{" << p.dataType << " ch" << p.channel << " " << Hex(p.bytes.data(), static_cast<std::int32_t>(p.bytes.size()))
      << "}";
}

// Selects the entry point a row drives: Headset injects network data with Receive, Module calls
// SendModuleData as a module would.
enum class From { Headset, Module };
struct Row;
// Declared before Row is defined so gtest prints only a row's name in failure messages instead of
// its byte vectors.
void PrintTo(const Row& row, std::ostream* os);

// One routing case: the packet and its origin, the pause and module flags, then the exact expected
// calls, the exact sent packets and an optional log fragment.
struct Row {
  const char* name;
  From from;
  std::int32_t dataType;
  std::int32_t channel;
  std::vector<std::uint8_t> payload;
  bool paused;
  bool modules;
  // Each entry is the recorder's text for one call, such as "capture.ProcessMessage 100 ch2 [0a 0b
  // 0c]"; an empty list means no module may be called.
  std::vector<std::string> calls;
  // Packets in send order; an empty list means the router must send nothing at all.
  std::vector<SentPacket> sent;
  const char* logged = nullptr;  // a log line fragment the row must leave behind
};

// Distinct non-zero bytes, so a row can see that a payload is forwarded unchanged.
const std::vector<std::uint8_t> kAbc{0x0a, 0x0b, 0x0c};
// Exact body expected in the 1301 reply that type 301 draws.
const std::vector<std::uint8_t> kModuleStatus{0, 0, 0, 0};
// All four permissions granted: bits 0 to 3.
const std::vector<std::uint8_t> kPermissionReport = Int32Bytes({9004, 15});

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The rows show routing that depends on origin and state. Type 201 reaches the encoder only from a
// module. Type 400 on channel 8 from the headset is answered by the router itself, even without
// modules, with a type 4 report on channel 0 and a 1400 reply on channel 8. A paused client gets
// no answers or replies, but capture commands such as 199 still reach capture.
std::vector<Row> Rows() {
  using F = From;
  return {
      {"latency is only logged", F::Headset, 8, 0, kAbc, false, true, {}, {}, "KX_DATA_TYPE_LATENCY 8"},
      {"terminate is only logged", F::Headset, 9999, 0, {}, false, true, {}, {}, "KX_DATA_TYPE_TERMINATE_SERVER"},
      {"capture command", F::Headset, 100, 2, kAbc, false, true, {"capture.ProcessMessage 100 ch2 [0a 0b 0c]"}, {}},
      {"capture command, paused", F::Headset, 199, 0, kAbc, true, true, {"capture.ProcessMessage 199 ch0 [0a 0b 0c]"}, {}},
      {"capture command, no module", F::Headset, 100, 2, kAbc, false, false, {}, {}},
      {"encoder command", F::Headset, 200, 0, kAbc, false, true, {"encoder.ProcessClientMessage [0a 0b 0c]"}, {}},
      {"frame record from the network is not a frame", F::Headset, 201, 0, std::vector<std::uint8_t>(96, 1), false, true, {}, {}},
      {"202 is ignored", F::Headset, 202, 0, kAbc, false, true, {}, {}},
      {"encoder command, no module", F::Headset, 200, 0, kAbc, false, false, {}, {}},
      {"module status is answered here", F::Headset, 301, 0, {}, false, true, {}, {{1301, 1, kModuleStatus}}},
      {"module status, paused", F::Headset, 301, 0, {}, true, true, {}, {}},
      {"module status without modules", F::Headset, 301, 0, {}, false, false, {}, {{1301, 1, kModuleStatus}}},
      {"display event", F::Headset, 302, 5, kAbc, false, true, {"capture.ProcessIddEvent 302 [0a 0b 0c]"}, {}},
      {"input event", F::Headset, 400, 3, kAbc, false, true, {"input.ProcessInputEvent 400 ch3 [0a 0b 0c]"}, {}},
      {"input event, no module", F::Headset, 400, 3, kAbc, false, false, {}, {}},
      {"input setting on channel 8", F::Headset, 400, 8, kAbc, false, true, {},
       {{4, 0, kPermissionReport}, {1400, 8, Int32Bytes({1})}}},
      {"input setting without modules", F::Headset, 400, 8, {}, false, false, {},
       {{4, 0, kPermissionReport}, {1400, 8, Int32Bytes({1})}}},
      {"input setting, paused", F::Headset, 400, 8, {}, true, true, {}, {}},
      {"console agent", F::Headset, 500, 0, kAbc, false, true, {}, {}, "EVENT_CONSOLE_AGENT 500"},
      {"user assist", F::Headset, 650, 0, kAbc, false, true, {}, {}, "EVENT_USER_ASSIST 650"},
      {"sdk", F::Headset, 750, 0, kAbc, false, true, {}, {}, "EVENT_SDK 750"},
      {"microphone audio", F::Headset, 801, 0, kAbc, false, true, {"mic.ProcessAudioInputCommand 801 [0a 0b 0c]"}, {}},
      {"microphone switch", F::Headset, 803, 0, {1}, false, true, {"mic.ProcessAudioInputCommand 803 [01]"}, {}},
      {"microphone, no module", F::Headset, 801, 0, kAbc, false, false, {}, {}},
      {"audio command goes to capture", F::Headset, 802, 4, Int32Bytes({1}),
       false, true, {"capture.ProcessMessage 802 ch4 [01 00 00 00]"}, {}},
      {"reply type from the network is unknown", F::Headset, 1101, 0, kAbc, false, true, {}, {}, "Unknow data type 1101"},
      {"unknown above the key types", F::Headset, 10000, 0, {}, false, true, {}, {}, "Unknow data type 10000"},
      {"zero", F::Headset, 0, 0, {}, false, true, {}, {}, "Unknow data type 0"},
      {"negative", F::Headset, -7, 0, kAbc, false, true, {}, {}, "Unknow data type -7"},

      {"module reply", F::Module, 1101, 3, kAbc, false, true, {}, {{1101, 3, kAbc}}},
      {"module reply, paused", F::Module, 1101, 3, kAbc, true, true, {}, {}},
      {"module capture command", F::Module, 150, 1, kAbc, false, true, {"capture.ProcessMessage 150 ch1 [0a 0b 0c]"}, {}},
      {"module encoder command", F::Module, 200, 0, kAbc, false, true, {"encoder.ProcessClientMessage [0a 0b 0c]"}, {}},
      {"module frame record", F::Module, 201, 7, kAbc, false, true, {"encoder.ProcessCaptureModuleMessage [0a 0b 0c]"}, {}},
      {"module 202 is ignored", F::Module, 202, 0, kAbc, false, true, {}, {}},
      {"module asks for module status", F::Module, 301, 0, {}, false, true, {}, {{1301, 1, kModuleStatus}}},
      {"module module-status, paused", F::Module, 301, 0, {}, true, true, {}, {}},
      {"module display event is only printed", F::Module, 302, 0, kAbc, false, true, {}, {}},
      {"module cursor position to input", F::Module, 400, 1, kAbc, false, true,
       {"input.ProcessInputEvent 400 ch1 [0a 0b 0c]"}, {}},
      {"module input on channel 8 still goes to input", F::Module, 400, 8, kAbc, false, true,
       {"input.ProcessInputEvent 400 ch8 [0a 0b 0c]"}, {}},
      {"module 500 is only printed", F::Module, 500, 0, kAbc, false, true, {}, {}},
      {"module unknown", F::Module, 5, 0, kAbc, false, true, {}, {}},
  };
}

// Gives each Row its own fixture instance, so no state leaks between rows.
class RoutingTable : public DeskHostFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(RoutingTable, CallsTheRightModuleAndSendsTheExactBytes) {
  const Row& row = GetParam();
  // The row's modules flag decides whether modules are attached, which is how the no-module rows
  // expect no calls at all.
  StartGranted(row.modules);
  if (row.paused) {
    status.setClientStatus(CLIENT_STATUS_PAUSE);
    // Discards whatever calls setting the pause recorded, so only the routed packet's calls are
    // compared with row.calls.
    calls.Take();
  }
  if (row.from == From::Headset) {
    Receive(row.dataType, row.channel, row.payload);
  } else {
    service->SendModuleData(row.dataType, row.channel, row.payload.data(), static_cast<std::int32_t>(row.payload.size()));
  }
  EXPECT_EQ(calls.Take(), row.calls);
  std::vector<SentPacket> sent;
  for (auto& s : channel->TakeSent()) {
    // Every routed packet in the table must go out at priority 0.
    EXPECT_EQ(s.priority, 0);
    sent.push_back({s.dataType, s.channel, s.bytes});
  }
  EXPECT_EQ(sent, row.sent);
  // logged defaults to nullptr, so rows without a fragment skip the log check.
  if (row.logged) {
    EXPECT_TRUE(logs->Contains(row.logged)) << row.logged;
  }
}

INSTANTIATE_TEST_SUITE_P(DeskRouter, RoutingTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           // Test names must be identifiers. The index keeps them unique, and
                           // every non-alphanumeric character becomes an underscore: row 7, "202
                           // is ignored", becomes 7_202_is_ignored.
                           std::string name = std::to_string(param.index) + "_" + param.param.name;
                           for (char& c : name) {
                             // The cast avoids passing a negative char to isalnum, which is
                             // undefined for such values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Clearing the log after start isolates the two packets: types 202 and 201 from the headset must
// leave no line at all.
TEST_F(DeskHostFixture, IgnoredTypesLeaveNoLogLine) {
  StartGranted();
  logs->Clear();
  Receive(202, 0, kAbc);
  Receive(201, 0, kAbc);
  EXPECT_THAT(logs->Lines(), IsEmpty());
}

TEST_F(DeskHostFixture, ClientStatusMessagesSetTheStatusAndTellBothModules) {
  StartGranted();
  struct Case {
    std::vector<std::uint8_t> payload;
    std::int32_t expected;
    bool notified;
  };
  // Cases run in order on one host, so each expected status follows from the one before. Value 1
  // pauses. Value 2 and a three-byte payload keep the pause and notify nobody. {0, 99} resumes,
  // showing that trailing bytes are accepted and the first int decides.
  const Case cases[] = {
      {Int32Bytes({1}), CLIENT_STATUS_PAUSE, true},
      {Int32Bytes({2}), CLIENT_STATUS_PAUSE, false},   // unknown value: logged, status kept
      {{0, 0, 0}, CLIENT_STATUS_PAUSE, false},         // too short to hold the value
      {Int32Bytes({0, 99}), CLIENT_STATUS_NORMAL, true},
      {Int32Bytes({0}), CLIENT_STATUS_NORMAL, true},   // the same value is still told
  };
  for (const Case& c : cases) {
    Receive(desk::KX_DATA_TYPE_CLIENT_STATUS, 0, c.payload);
    EXPECT_EQ(status.clientStatus(), c.expected);
    auto made = calls.Take();
    if (c.notified) {
      std::string v = std::to_string(c.expected);
      // Notification order is fixed: capture first, then input, both given the new status value.
      EXPECT_THAT(made, ElementsAre("capture.OnClientStatusChanged " + v, "input.SetClientStatus " + v));
    } else {
      EXPECT_THAT(made, IsEmpty());
    }
  }
  EXPECT_TRUE(logs->Contains("Unknown client status 2"));
  // Status messages never produce a packet on the channel.
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
}


// Every diagnostic the router leaves, exactly: console lines in order, and log lines with their
// level and tag (the thread number dropped). Steps run on one host, so state carries over.
struct Diagnostics {
  std::vector<std::string> console;
  std::vector<std::string> log;  // "<E|W|I|D|V> [tag]:message", or "<level> message" without a tag
};

// Maps a logger flag to the letter used in expected lines; an unexpected flag yields "?" plus its
// number, so a mismatch shows the raw flag.
std::string LevelLetter(std::uint32_t flag) {
  switch (flag) {
    case logflags::kDeskError: return "E";
    case logflags::kDeskWarning: return "W";
    case logflags::kDeskInfo: return "I";
    case logflags::kDeskDebug: return "D";
    case logflags::kDeskVerbose: return "V";
    default: return "?" + std::to_string(flag);
  }
}

// Prefixes each record's body with its level letter and cuts the tag from its first blank up to
// "]:". For example, "[ServerCenter 7]:G size" becomes "[ServerCenter]:G size".
std::vector<std::string> NormalisedLog(const MemoryLogger& logs) {
  std::vector<std::string> out;
  for (const LogRecord& r : logs.Records()) {
    std::string body = r.body;
    const std::size_t blank = body.find(' ');
    const std::size_t close = body.find("]:");
    // Untagged bodies such as "KX_DATA_TYPE_LATENCY 8" contain a blank but no "]:", so they pass
    // through unchanged.
    if (!body.empty() && body[0] == '[' && blank != std::string::npos && close != std::string::npos && blank < close) {
      body = body.substr(0, blank) + body.substr(close);
    }
    out.push_back(LevelLetter(r.flag) + " " + body);
  }
  return out;
}

// Keeps only newline-terminated lines: "a\nb" gives just {"a"}, and empty output gives no lines.
std::vector<std::string> ConsoleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(DeskHostFixture, DiagnosticTextsLevelsAndTagsAreExact) {
  StartGranted();
  // Supplies the e and n that the public-key step expects to see printed.
  const RSAKeyPair pair = DrawRSAKeyPair(1700000000);
  struct Step {
    const char* name;
    std::function<void()> act;
    Diagnostics expected;
  };
  // Builds a step that hands the router an empty module packet of type t on channel 0.
  auto fromModule = [this](std::int32_t t) { return [this, t] { service->SendModuleData(t, 0, nullptr, 0); }; };
  // Order matters because the steps share one host. The repeated envelope with key 5 draws the
  // warning only because the step before already delivered it, and resume follows pause.
  const Step steps[] = {
      {"latency", [&] { Receive(8, 0); }, {{}, {"I KX_DATA_TYPE_LATENCY 8"}}},
      {"terminate", [&] { Receive(9999, 0); }, {{}, {"I KX_DATA_TYPE_TERMINATE_SERVER"}}},
      {"console agent", [&] { Receive(500, 0); }, {{"EVENT_CONSOLE_AGENT 500"}, {"I EVENT_CONSOLE_AGENT 500"}}},
      {"sdk", [&] { Receive(799, 0); }, {{"EVENT_SDK 799"}, {"I EVENT_SDK 799"}}},
      {"unknown", [&] { Receive(10000, 0); }, {{"Unknow data type 10000"}, {"W Unknow data type 10000"}}},
      {"pause", [&] { Receive(9, 0, Int32Bytes({1})); }, {{"CLIENT_STATUS_PAUSE"}, {}}},
      {"resume", [&] { Receive(9, 0, Int32Bytes({0})); }, {{"CLIENT_STATUS_NORMAL"}, {}}},
      {"unknown status", [&] { Receive(9, 0, Int32Bytes({2})); },
       {{"Unknown client status 2"}, {"I Unknown client status 2"}}},
      {"module status is answered without a word", [&] { Receive(301, 0); }, {{}, {}}},
      {"envelope", [&] { Receive(12, 0, Envelope(100, 0, 5, {})); },
       {{},
        {"I [GuarantyData]:Receive dataType: 100, key 5", "I [GuarantyData]:Return guaranteeDataHistory dataType: 100, key 5",
         "V [ServerCenter]:G size 16, dataType 100, dataLength 0"}}},
      {"repeated envelope", [&] { Receive(12, 0, Envelope(100, 0, 5, {})); },
       {{},
        {"I [GuarantyData]:Receive dataType: 100, key 5", "I [GuarantyData]:Return guaranteeDataHistory dataType: 100, key 5",
         "W [GuarantyData]:Received data that has been callbacked 100, key 5"}}},
      {"permission question", [&] { Receive(400, 8); },
       {{"Send server permission to client, permission acquired: 15"},
        {"I [Permission]:Send server permission to client, permission acquired: 15"}}},
      {"public key", [&] { Receive(12345, 0); },
       {{"Requst public encrypt key 1700000000.000000",
         "request key " + std::to_string(pair.e) + ", number " + std::to_string(pair.n) + "  1700000000.000000"},
        {}}},
      {"connect", [&] { channel->Connect(ConnectionTypes::USB); }, {{}, {"I Connection state change 1"}}},
      {"disconnect", [&] { channel->Disconnect(ConnectionTypes::USB); }, {{}, {"I Connection state change 0"}}},
      {"module capture command", fromModule(150), {{"ServiceCenter EVENT_CAPTURE 150"}, {}}},
      {"module module status", fromModule(301), {{"EVENT_IDD 301", "Send EVENT_IDD_SEND_MODULE_STATUS"}, {}}},
      {"module display event", fromModule(304), {{"EVENT_IDD 304"}, {}}},
      {"module user assist", fromModule(650), {{"EVENT_USER_ASSIST 650"}, {}}},
      {"module unknown", fromModule(5), {{"_Unknow data type 5"}, {}}},
      {"module reply", fromModule(1101), {{}, {}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Logs are cleared and stdout captured around each step alone, so each expectation covers only
    // that step's output.
    logs->Clear();
    ::testing::internal::CaptureStdout();
    step.act();
    const auto console = ConsoleLines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(console, step.expected.console);
    EXPECT_EQ(NormalisedLog(*logs), step.expected.log);
  }
}

}  // namespace
}  // namespace ulmo::testing
