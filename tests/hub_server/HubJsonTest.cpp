/*
 * Tests the hub's JSON helpers, its message builders and its random generators by calling each one
 * directly. JsonReaderTest sends every log line to its own memory logger, so a parse failure can
 * be detected by the line it writes. The other tests are plain functions that compare results byte
 * for byte or check lengths, alphabets and ranges.
 */
#include <gtest/gtest.h>

#include <set>

#include "foundation/log/LogRouter.h"
#include "hub_server/HubJson.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubRandom.h"

namespace ulmo {
namespace {

// The parsers take a pointer and an int32 length, not a string, so each test text is copied into
// bytes first.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class JsonReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing all loggers first leaves this test's memory logger as the only receiver, so lines
    // from earlier tests cannot be counted here.
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
  }
  // Detaches the logger so it does not outlive the fixture that owns it.
  void TearDown() override { LogRouter::Shared().RemoveAllLoggers(); }
  HubJson Dictionary(std::string_view text) {
    auto bytes = Bytes(text);
    return ParseJsonDictionary(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  bool LoggedParseError() {
    for (const auto& line : log->Lines()) {
      // rfind at position 0 is a prefix test, so this matches only lines that begin with the error
      // text.
      if (line.rfind("Parse client JSON to dictionary error ", 0) == 0) return true;
    }
    return false;
  }
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
};

// Every case must still give an object. An array gives an empty one without an error, while the
// other non-object inputs give an empty one and log an error.
TEST_F(JsonReaderTest, DictionaryOfEachTopLevelKind) {
  struct Case {
    std::string_view text;
    std::size_t members;
    bool logsError;
  } cases[] = {
      {R"({"A":1,"B":"x"})", 2, false},
      {R"([1,2,3])", 0, false},  // an array is accepted but holds no members
      {"", 0, true},
      {"42", 0, true},
      {R"("text")", 0, true},
      {"{not json", 0, true},
  };
  for (const auto& c : cases) {
    // Cleared for each case so one case's error is not counted against the next.
    log->Clear();
    HubJson d = Dictionary(c.text);
    EXPECT_TRUE(d.is_object()) << c.text;
    EXPECT_EQ(d.size(), c.members) << c.text;
    EXPECT_EQ(LoggedParseError(), c.logsError) << c.text;
  }
}

TEST_F(JsonReaderTest, InvalidUtf8BecomesReplacementCharactersAndNothingThrows) {
  // A lone continuation byte, a truncated sequence, an overlong slash and a surrogate.
  std::string text = "{\"DeviceName\":\"a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80\"}";
  HubJson d = Dictionary(text);
  ASSERT_TRUE(JsonString(d, "DeviceName"));
  // Each byte that cannot begin or continue a valid sequence becomes its own U+FFFD. The truncated
  // pair gives two, the overlong pair two and the three-byte surrogate three.
  EXPECT_EQ(*JsonString(d, "DeviceName"), "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD");
  EXPECT_NO_THROW(CompactJson(d));
  // Text with broken UTF-8 put in by code (not parsed) is written with replacements as well.
  HubJson built = {{"Name", std::string("x\xFFy")}};
  // Broken UTF-8 placed into the value by code, not by parsing, is also written with U+FFFD in
  // place of the 0xFF byte.
  EXPECT_EQ(CompactJson(built), "{\"Name\":\"x\uFFFDy\"}");
}

TEST_F(JsonReaderTest, DeepNestingIsRefusedAndTheErrorNeverQuotesTheInput) {
  // An input of only opening brackets must give an empty object and a logged error.
  std::string deep(100000, '[');
  HubJson d = Dictionary(deep);
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(LoggedParseError());

  auto bytes = Bytes(R"({"Key":"SecretKey123x)");
  JsonParseResult bad = ParseJsonBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_FALSE(bad.value);
  EXPECT_FALSE(bad.error.empty());
  // Parse errors may be logged, so the error text must not quote any part of the input, including
  // a key.
  EXPECT_EQ(bad.error.find("SecretKey123"), std::string::npos) << bad.error;
}

TEST(JsonMemberTest, StringAndIntegerReadersTakeOnlyExactKinds) {
  HubJson d = HubJson::parse(
      R"({"s":"text","n":7,"neg":-3,"f":2.0,"half":2.5,"b":true,"big":18446744073709551615,"null":null})");
  EXPECT_EQ(JsonString(d, "s"), "text");
  EXPECT_EQ(JsonString(d, "n"), std::nullopt);
  EXPECT_EQ(JsonString(d, "missing"), std::nullopt);
  EXPECT_EQ(JsonInt(d, "n"), 7);
  EXPECT_EQ(JsonInt(d, "neg"), -3);
  // 2.0 counts as an integer and 2.5 does not. The largest unsigned 64-bit value, booleans and
  // null are refused as well.
  EXPECT_EQ(JsonInt(d, "f"), 2);
  EXPECT_EQ(JsonInt(d, "half"), std::nullopt);
  EXPECT_EQ(JsonInt(d, "s"), std::nullopt);
  EXPECT_EQ(JsonInt(d, "b"), std::nullopt);
  EXPECT_EQ(JsonInt(d, "big"), std::nullopt);
  EXPECT_EQ(JsonInt(d, "null"), std::nullopt);
}

TEST(JsonMemberTest, CapTextNeverSplitsACharacter) {
  EXPECT_EQ(CapText("abcdef", 4), "abcd");
  // é takes two bytes, so a 3-byte cap would split it, and the cap falls back to 2 bytes.
  EXPECT_EQ(CapText("ab\u00e9", 3), "ab");  // é takes two bytes
  EXPECT_EQ(CapText("short", 100), "short");
}

// The compact texts go to headsets that match them byte for byte.
TEST(HubMessageTest, CompactTextsAreByteExact) {
  // Quotes and backslashes in values are escaped. The pair-required text keeps its space after the
  // comma because headsets match it exactly.
  EXPECT_EQ(LoginSuccessJson("Key\"1\\", "ID"),
            R"({"LoginResult":0,"Message":"Login successed.","Key":"Key\"1\\","ServerId":"ID"})");
  EXPECT_EQ(std::string(kPairRequiredJson), R"({"LoginResult":1, "Message":"Pair required."})");
  EXPECT_EQ(CommandResponseJson("C\"K", 1, "Invalid paring index format"),
            R"({"CmdKey":"C\"K","ErrorCode":1,"Message":"Invalid paring index format"})");
  EXPECT_EQ(CommandResponseJson("Kö\\", 0, "Success"), "{\"CmdKey\":\"K\u00f6\\\\\",\"ErrorCode\":0,\"Message\":\"Success\"}");
  EXPECT_EQ(TargetServiceResponseJson("K", true), R"({"CmdKey":"K","Result":0,"Message":"Successed"})");
  EXPECT_EQ(TargetServiceResponseJson("", false), R"({"CmdKey":"","Result":1,"Message":"Failed"})");
  EXPECT_EQ(ContentListJson("日本"), "{\"CmdKey\":\"日本\",\"total\":0,\"index\":-1}");
  EXPECT_EQ(WebRtcCommandJson("ABCDEFGHIJ", "Start"), R"({"CmdKey":"ABCDEFGHIJ","Action":"Start"})");
  EXPECT_EQ(CommandResponseJson("a\nb", 0, "x"), R"({"CmdKey":"a\nb","ErrorCode":0,"Message":"x"})");
}

TEST(HubMessageTest, ServiceStatusRecordIsLittleEndian) {
  auto record = ServiceStatusRecord(3, 13655, 13650);
  // Three little-endian int32 values: 13655 is 0x3557, which gives 57 35, and 13650 is 0x3552,
  // which gives 52 35.
  std::array<std::uint8_t, 12> expected{3, 0, 0, 0, 0x57, 0x35, 0, 0, 0x52, 0x35, 0, 0};
  EXPECT_EQ(record, expected);
  auto negative = ServiceStatusRecord(-1, 0, 0);
  EXPECT_EQ(negative[0], 0xFF);
  // -1 fills all four bytes of the first field with 0xFF.
  EXPECT_EQ(negative[3], 0xFF);
}

TEST(HubMessageTest, PrettyTextsHoldTheirMembers) {
  auto settings = nlohmann::json::parse(ServerSettingsJson("Desk \"1\"", "1.2.3"));
  EXPECT_EQ(settings["ServerSettings.ServerName"], "Desk \"1\"");
  ASSERT_EQ(settings["ServerSettings.AvailableService"].size(), 1u);
  EXPECT_EQ(settings["ServerSettings.AvailableService"][0]["Service"], "ULMO Desk");
  EXPECT_EQ(settings["ServerSettings.AvailableService"][0]["Version"], "1.2.3");
  EXPECT_TRUE(nlohmann::json::parse(ServerSettingsJson("n", std::nullopt))["ServerSettings.AvailableService"][0]["Version"].is_null());
  // The settings text is written in pretty form, with line breaks, unlike the compact texts.
  EXPECT_NE(ServerSettingsJson("n", std::nullopt).find('\n'), std::string::npos);

  auto query = nlohmann::json::parse(ApkVersionQueryJson());
  EXPECT_EQ(query, nlohmann::json({{"CmdKey", "QAV003"}, {"Apk", "com.zyl.UlmoDeskClient"}}));
}

TEST(HubRandomTest, GeneratorsKeepLengthsAlphabetsAndRange) {
  // A zero or negative length gives an empty key.
  EXPECT_EQ(RandomCmdKey(0), "");
  EXPECT_EQ(RandomCmdKey(-1), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = RandomCmdKey(10);
    ASSERT_EQ(key.size(), 10u);
    for (char c : key) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << key;
      seen.insert(c);
    }
  }
  // Across 2000 symbols drawn from 36, more than 30 distinct ones are expected to appear.
  EXPECT_GT(seen.size(), 30u);  // all 36 symbols are reachable

  bool lower = false;
  for (int i = 0; i < 50; ++i) {
    std::string key = GenerateSystemKey();
    ASSERT_EQ(key.size(), 16u);
    for (char c : key) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
      lower = lower || std::islower(static_cast<unsigned char>(c));
    }
  }
  EXPECT_TRUE(lower);
  // Two keys made one after the other must differ.
  EXPECT_NE(GenerateSystemKey(), GenerateSystemKey());

  std::set<std::int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    std::int64_t v = RandomNumber(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(RandomNumber(1), 0);
  // A bound of 1 and a bound of 0 both give 0.
  EXPECT_EQ(RandomNumber(0), 0);
}

}  // namespace
}  // namespace ulmo
