/*
 * Drives the hub server's smaller service handlers with packets fed in over USB, then checks what
 * it sends back, stores and logs. The handlers covered are numeric (107) and JSON (108)
 * target-service selection, answered with type-9 status records and type-18 replies; client-status
 * reports (109) kept in the store; content-list queries (110) answered with an empty list; the
 * client-version query (15) and its answers (115); and the web-mirror command (16) with its
 * answers (116). The selection tests call Start and LogInOverUsb again for each case, so every
 * case begins logged in with service status 0.
 */
#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

// Writes v least significant byte first into the first four bytes of a buffer of `size` bytes that
// is filled with 0xEE. A longer payload therefore carries filler after the number, and size must
// be at least 4. For v = 3 and size 40 the buffer is 03 00 00 00 followed by 36 bytes of 0xEE.
std::vector<std::uint8_t> Le32(std::int32_t v, std::size_t size = 4) {
  std::vector<std::uint8_t> bytes(size, 0xEE);
  // The value is cast to unsigned before shifting, so a negative v is written as its
  // two's-complement bit pattern.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
  return bytes;
}
// The type-9 status record the server is expected to send, turned into a string so it can be
// compared with what SentTexts returns.
std::string Record(std::int32_t status, std::int32_t tcp, std::int32_t udp) {
  auto r = ServiceStatusRecord(status, tcp, udp);
  return std::string(r.begin(), r.end());
}

class HubServicesTest : public HubFixture {
 protected:
  // Every test starts with the server running and a headset logged in over USB; the selection
  // tests redo both for each case.
  void SetUp() override {
    HubFixture::SetUp();
    Start();
    LogInOverUsb();
  }
};

TEST_F(HubServicesTest, NumericServiceSelection) {
  struct Case {
    std::vector<std::int32_t> services;  // sent one after the other
    // Byte length of each 107 payload; 40 shows that the filler after the first four bytes is
    // ignored.
    std::size_t payloadSize;
    std::vector<std::string> records;
    // ServiceStatus expected after the last packet of the case: 3 for {3, 2}, because a refused 2
    // leaves the earlier 3 in place.
    std::int32_t status;
    LogLevel level;
    // Expected log line, checked at `level`; an unknown number such as 77 is logged at info and
    // sends no record.
    std::string line;
  } cases[] = {
      {{3}, 4, {Record(3, 13655, 13650)}, 3, LogLevel::info, "Target service: KX(3)"},
      {{1}, 40, {Record(1, 0, 0)}, 1, LogLevel::info, "Target service: STANDBY(1)"},
      // Refused while the status is still 0: no record.
      {{2}, 4, {}, 0, LogLevel::warning, "Unsupport target service: MZT(2)"},
      // A refused number that equals the current status still resends it.
      {{0}, 4, {Record(0, 0, 0)}, 0, LogLevel::info, "Target service: UNKNOWN 0"},
      {{3, 2}, 4, {Record(3, 13655, 13650)}, 3, LogLevel::warning, "Unsupport target service: MZT(2)"},
      {{77}, 4, {}, 0, LogLevel::info, "Target service: UNKNOWN 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Restarting puts the status back at 0, which the cases for 2, 0 and 77 rely on.
    Start();
    LogInOverUsb();
    // Each number goes out as its own type-107 packet on channel 0.
    for (auto service : c.services) channel->Receive(107, 0, Le32(service, c.payloadSize), ConnectionTypes::USB);
    // The records of type 9, in order; for {3, 2} only one record, from the accepted 3.
    EXPECT_EQ(SentTexts(9), c.records);
    EXPECT_EQ(server->ServiceStatus(), c.status);
    EXPECT_TRUE(Logged(c.level, c.line));
  }
  // Three bytes are not a number: nothing happens.
  Start();
  LogInOverUsb();
  // Three bytes are one short of an int32, so the packet is dropped without an answer or a status
  // change.
  channel->Receive(107, 0, std::vector<std::uint8_t>{3, 0, 0}, ConnectionTypes::USB);
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_EQ(server->ServiceStatus(), 0);
}

// TargetService must be a JSON number with a whole value (3.0 counts as 3) and must fit the range.
// 4294967299 is 2^32 + 3 and is refused rather than read as 3. CmdKey is echoed only when it is a
// string; otherwise the reply carries an empty key, as it does for a non-object or unparsable
// body.
TEST_F(HubServicesTest, JsonServiceSelection) {
  struct Case {
    std::string request;
    std::string response;
    std::vector<std::string> records;
  } cases[] = {
      {R"({"TargetService":1,"CmdKey":"K1"})", R"({"CmdKey":"K1","Result":0,"Message":"Successed"})", {Record(1, 0, 0)}},
      {R"({"TargetService":3.0,"CmdKey":"K3"})", R"({"CmdKey":"K3","Result":0,"Message":"Successed"})",
       {Record(3, 13655, 13650)}},
      {R"({"TargetService":2,"CmdKey":"K2"})", R"({"CmdKey":"K2","Result":1,"Message":"Failed"})", {}},
      {R"({"TargetService":"3","CmdKey":7})", R"({"CmdKey":"","Result":1,"Message":"Failed"})", {}},
      {R"({"TargetService":4294967299})", R"({"CmdKey":"","Result":1,"Message":"Failed"})", {}},
      {R"([3])", R"({"CmdKey":"","Result":1,"Message":"Failed"})", {}},
      {R"(not json)", R"({"CmdKey":"","Result":1,"Message":"Failed"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Start();
    LogInOverUsb();
    Receive(108, c.request, ConnectionTypes::USB);
    // Every request gets exactly one type-18 reply, whether it succeeds or fails.
    EXPECT_EQ(SentTexts(18), std::vector<std::string>{c.response});
    EXPECT_EQ(SentTexts(9), c.records);
  }
  // At least the unparsable request logs a parse error.
  EXPECT_TRUE(LoggedAnything("Parse service JSON error "));
}

// Keeps only the string, integer, double and bool members of a report. Arrays, objects and null
// are left out, while escaped quotes and non-ASCII text survive as sent.
TEST_F(HubServicesTest, ClientStatusKeepsScalarMembersByKind) {
  Receive(109, R"({"CmdKey":"S1","DeviceName":"Quest \"β\"","Battery":87,"Temp":36.5,"Whole":2.0,"Charging":true,)"
               R"("Apps":[1,2],"Owner":{"a":1},"Nothing":null})",
          ConnectionTypes::USB);
  auto stored = store->Dictionary("ClientStatus");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (SettingValue{{"DeviceName", "Quest \"β\""},
                                   {"Battery", 87},
                                   {"Temp", 36.5},
                                   {"Whole", 2},
                                   {"Charging", true}}));
  // The kind is checked on its own: 2.0 is kept as an integer, not as a double.
  EXPECT_TRUE((*stored)["Whole"].is_number_integer());
  // A report that carries a CmdKey is answered on type 2.
  EXPECT_EQ(SentTexts(2), std::vector<std::string>{R"({"CmdKey":"S1","ErrorCode":0,"Message":"Success"})"});
  EXPECT_TRUE(Logged(LogLevel::info, "Set client status string DeviceName = Quest \"β\""));
  EXPECT_TRUE(Logged(LogLevel::info, "Set client status int Battery = 87"));
  EXPECT_TRUE(Logged(LogLevel::info, "Set client status double Temp = 36.5"));
  EXPECT_TRUE(Logged(LogLevel::info, "Set client status bool Charging = true"));

  // A later report replaces the whole dictionary; without a cmd key nothing is answered.
  channel->TakeSent();
  Receive(109, R"({"DeviceName":"Other"})", ConnectionTypes::USB);
  EXPECT_EQ(*store->Dictionary("ClientStatus"), (SettingValue{{"DeviceName", "Other"}}));
  EXPECT_TRUE(channel->SentSoFar().empty());

  // A headset's name is kept as short as the login keeps it.
  Receive(109, R"({"DeviceName":")" + std::string(500, 'x') + R"("})", ConnectionTypes::USB);
  // The 500-character name is cut to its first 128 characters.
  EXPECT_EQ(*store->Dictionary("ClientStatus"), (SettingValue{{"DeviceName", std::string(128, 'x')}}));
  // This puts back a known dictionary, so the next two packets can be shown to leave it untouched.
  Receive(109, R"({"DeviceName":"Other"})", ConnectionTypes::USB);

  // Only channel 0 carries status; parse failures store nothing.
  Receive(109, R"({"CmdKey":"S2","DeviceName":"Five"})", ConnectionTypes::USB, 5);
  // A report on channel 5 is refused and logged as an error, even though it carries a CmdKey.
  EXPECT_TRUE(Logged(LogLevel::error, "Unknown client status channel 5"));
  Receive(109, "{broken", ConnectionTypes::USB);
  EXPECT_TRUE(LoggedAnything("Parse client status error "));
  // Neither the channel-5 report nor the broken one changed the stored dictionary.
  EXPECT_EQ(*store->Dictionary("ClientStatus"), (SettingValue{{"DeviceName", "Other"}}));
  // Neither was answered.
  EXPECT_TRUE(channel->SentSoFar().empty());
}

// A content query is answered with total 0 and index -1 on the channel it came in on. A JSON
// object without CmdKey gets an empty key, "[]" and unparsable text get no answer, and type 113 is
// only logged as unknown.
TEST_F(HubServicesTest, ContentListIsAnsweredEmptyOnItsChannel) {
  // The key holds a JSON-escaped backslash; the answer carries it escaped in exactly the same way.
  const std::string query = R"({"CmdKey":"L\\1"})";
  Receive(110, query, ConnectionTypes::USB, 7);
  Receive(110, R"({"Other":1})", ConnectionTypes::USB, 2);
  Receive(110, "[]", ConnectionTypes::USB, 3);
  Receive(110, "nope", ConnectionTypes::USB, 4);
  Receive(113, "{}", ConnectionTypes::USB, 1);
  auto sent = channel->SentSoFar();
  // Only the queries on channels 7 and 2 were answered.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].channel, 7);
  EXPECT_EQ(Text(sent[0]), R"({"CmdKey":"L\\1","total":0,"index":-1})");
  EXPECT_EQ(sent[1].channel, 2);
  EXPECT_EQ(Text(sent[1]), R"({"CmdKey":"","total":0,"index":-1})");
  // datalength is the payload's byte count.
  EXPECT_TRUE(Logged(LogLevel::info, "ProcessContentEvent, type 110, channel: 7, datalength: " + std::to_string(query.size())));
  EXPECT_TRUE(Logged(LogLevel::info, R"(Sent empty list back {"CmdKey":"L\\1","total":0,"index":-1})"));
  EXPECT_TRUE(LoggedAnything("Parse contentGetList message error "));
  EXPECT_TRUE(Logged(LogLevel::info, "Unkown UH_DATA_TYPE_CONTENT 113"));
}

// RequestApkVersion sends one type-15 packet at priority -1 with the fixed CmdKey QAV003.
TEST_F(HubServicesTest, ClientVersionQueryAndAnswers) {
  server->RequestApkVersion();
  auto sent = channel->SentSoFar();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataType, 15);
  EXPECT_EQ(sent[0].priority, -1);
  EXPECT_EQ(nlohmann::json::parse(Text(sent[0]))["CmdKey"], "QAV003");

  // The answer for this package is stored with DataType forced to 50 and DataChannel forced to 0,
  // whatever the headset sent; other members such as Extra are kept as they came.
  Receive(115, R"({"Apk":"com.zyl.UlmoDeskClient","VersionName":"2.1","DataType":17,"DataChannel":9,"Extra":[1]})",
          ConnectionTypes::USB);
  EXPECT_EQ(*store->Dictionary("UlmoDeskClient"), (SettingValue{{"Apk", "com.zyl.UlmoDeskClient"},
                                                                {"VersionName", "2.1"},
                                                                {"DataType", 50},
                                                                {"DataChannel", 0},
                                                                {"Extra", {1}}}));
  // A later answer for the same package replaces VersionName.
  Receive(115, R"({"Apk":"com.zyl.UlmoDeskClient","VersionName":"2.2"})", ConnectionTypes::USB);
  EXPECT_EQ((*store->Dictionary("UlmoDeskClient"))["VersionName"], "2.2");
  // Another package's answer is logged and not kept.
  Receive(115, R"({"Apk":"com.other.app","VersionName":"9"})", ConnectionTypes::USB);
  EXPECT_EQ((*store->Dictionary("UlmoDeskClient"))["VersionName"], "2.2");
  EXPECT_TRUE(LoggedAnything("Apk version JSON: {\"Apk\":\"com.other.app\""));
  // An unparsable answer is logged and changes nothing.
  Receive(115, "[", ConnectionTypes::USB);
  EXPECT_TRUE(LoggedAnything("Parse apk version error "));
}

// The command goes out as type 16 with CmdKey before Action. It is parsed with ordered_json only
// to read the generated 10-character key, and the exact text is then compared.
TEST_F(HubServicesTest, WebMirrorCommandAndAnswer) {
  server->SendWebRtcCommand("Start");
  auto texts = SentTexts(16);
  ASSERT_EQ(texts.size(), 1u);
  auto command = nlohmann::ordered_json::parse(texts[0]);
  std::string key = command["CmdKey"];
  EXPECT_EQ(texts[0], R"({"CmdKey":")" + key + R"(","Action":"Start"})");
  EXPECT_EQ(key.size(), 10u);

  std::vector<nlohmann::json> answers;
  // The callback receives only IP and Port, whether Error is 0 or 1.
  server->SetWebRtcCallback([&](const nlohmann::json& d) { answers.push_back(d); });
  Receive(116, R"({"CmdKey":"K","Error":0,"Message":"ok","IP":"192.168.1.9","Port":8080})", ConnectionTypes::USB);
  EXPECT_TRUE(Logged(LogLevel::info, "WebRTC serice operation success."));
  Receive(116, R"({"CmdKey":"K","Error":1,"IP":"10.0.0.2","Port":81})", ConnectionTypes::USB);
  EXPECT_TRUE(Logged(LogLevel::error, "WebRTC serice operation not success."));
  Receive(116, R"({"CmdKey":"K","Error":0})", ConnectionTypes::USB);
  // Garbage logs a parse error and reaches no callback, which leaves three answers.
  Receive(116, "garbage", ConnectionTypes::USB);
  EXPECT_TRUE(LoggedAnything("Parse WevRTC service JSON error "));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (nlohmann::json{{"IP", "192.168.1.9"}, {"Port", 8080}}));
  EXPECT_EQ(answers[1], (nlohmann::json{{"IP", "10.0.0.2"}, {"Port", 81}}));
  // When IP and Port are missing, the callback still runs, with "" and 0.
  EXPECT_EQ(answers[2], (nlohmann::json{{"IP", ""}, {"Port", 0}}));
}

}  // namespace
}  // namespace ulmo::test
