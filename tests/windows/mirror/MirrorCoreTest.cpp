// The mirror window's checks of what comes from outside: the headset's address answer and the
// page's posts to "hubHandler". Nothing here is loaded or connected to.
#include <gtest/gtest.h>

#include "windows/mirror/MirrorAddress.h"
#include "windows/mirror/ScriptMessage.h"
#include "windows/mirror/WebEngineStart.h"

namespace ulmo::test {
namespace {

TEST(MirrorAddressTest, OnlyPlainLiteralsAndUsablePortsFormAnAddress) {
  struct Case {
    const char* ip;
    std::int64_t port;
    const char* url;  // nullptr: refused
  } cases[] = {
      {"192.168.1.20", 8080, "http://192.168.1.20:8080/cast"},
      {"127.0.0.1", 1, "http://127.0.0.1:1/cast"},
      {"10.0.0.2", 65535, "http://10.0.0.2:65535/cast"},
      {"169.254.10.1", 80, "http://169.254.10.1:80/cast"},
      {"::1", 8080, "http://[::1]:8080/cast"},
      {"2001:db8::5", 443, "http://[2001:db8::5]:443/cast"},
      {"::ffff:192.168.1.20", 80, "http://[::ffff:192.168.1.20]:80/cast"},
      // Ports outside 1-65535.
      {"192.168.1.20", 0, nullptr},
      {"192.168.1.20", 65536, nullptr},
      {"192.168.1.20", -1, nullptr},
      {"192.168.1.20", std::int64_t{1} << 40, nullptr},
      // Shorthand and other spellings of an address.
      {"127.1", 80, nullptr},
      {"0x7f.0.0.1", 80, nullptr},
      {"0177.0.0.1", 80, nullptr},
      {"2130706433", 80, nullptr},
      {"192.168.1.256", 80, nullptr},
      {" 192.168.1.20", 80, nullptr},
      {"192.168.1.20 ", 80, nullptr},
      {"[::1]", 80, nullptr},
      // Zones, and link-local IPv6 that needs one.
      {"fe80::1%eth0", 80, nullptr},
      {"fe80::1%1", 80, nullptr},
      {"fe80::1", 80, nullptr},
      {"febf::1", 80, nullptr},
      // Names and text that would change the address.
      {"localhost", 80, nullptr},
      {"headset.local", 80, nullptr},
      {"", 80, nullptr},
      {"192.168.1.20/evil", 80, nullptr},
      {"192.168.1.20:9000", 80, nullptr},
      {"user@192.168.1.20", 80, nullptr},
      {"192.168.1.20#", 80, nullptr},
      {"<script>alert(1)</script>", 80, nullptr},
      {"javascript:alert(1)", 80, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
    auto address = ParseMirrorAddress(c.ip, c.port);
    if (!c.url) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->Text(), c.url);
  }
  // A zero inside the text ends it for the C parser, never for the check.
  EXPECT_FALSE(ParseMirrorAddress(std::string_view("10.0.0.1\0/x", 11), 80));
}

TEST(WebEngineStartTest, AsRootTheViewStartsOnlyWithTheSandboxSwitchedOff) {
  struct Case {
    bool root;
    std::optional<std::string> disable, flags;
    bool starts;
  } cases[] = {
      {false, std::nullopt, std::nullopt, true},
      {true, std::nullopt, std::nullopt, false},
      {true, "1", std::nullopt, true},
      {true, "", std::nullopt, true},  // set at all switches it off
      {true, std::nullopt, "--disable-gpu --no-sandbox", true},
      {true, std::nullopt, "--disable-gpu", false},
  };
  for (const auto& c : cases) {
    auto problem = WebEngineStartProblem(WebEngineEnvironment{c.root, c.disable, c.flags});
    EXPECT_EQ(!problem, c.starts) << c.root << " " << c.disable.value_or("-") << " " << c.flags.value_or("-");
    if (problem) EXPECT_NE(problem->find("QTWEBENGINE_DISABLE_SANDBOX=1 set in its environment"), std::string::npos);
  }
  // An installed program has no scripts folder to point at.
  EXPECT_EQ(WebEngineStartProblem(WebEngineEnvironment{true, std::nullopt, std::nullopt})->find("scripts/"),
            std::string::npos);
  EXPECT_EQ(WebEngineFailedText().find("scripts/"), std::string::npos);
}

TEST(ScriptMessageTest, PostedValuesBecomeTheirTextAndOddPostsAreDropped) {
  struct Case {
    std::string posted;
    std::optional<std::string> text;
  } cases[] = {
      {R"("ready")", "ready"},
      {R"({"page":"cast","ready":true})", R"({"page":"cast","ready":true})"},
      {R"({ "z": 1, "a": [true, "x"] })", R"({"z":1,"a":[true,"x"]})"},
      {"[1,2,3]", "[1,2,3]"},
      {"null", "null"},
      {"42", "42"},
      {R"("line\nnext")", "line\nnext"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"a":)", std::nullopt},
      {std::string(65, '[') + std::string(65, ']'), std::nullopt},
      {std::string(64, '[') + std::string(64, ']'), std::string(64, '[') + std::string(64, ']')},
      // Brackets inside text are not nesting.
      {"\"" + std::string(100, '[') + "\"", std::string(100, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted.substr(0, 40));
    EXPECT_EQ(ScriptMessageText(c.posted), c.text);
  }
  std::string longest = "\"" + std::string(kMaxScriptMessageBytes - 2, 'x') + "\"";
  EXPECT_EQ(ScriptMessageText(longest)->size(), kMaxScriptMessageBytes - 2);
  EXPECT_FALSE(ScriptMessageText("\"" + std::string(kMaxScriptMessageBytes - 1, 'x') + "\""));
}

}  // namespace
}  // namespace ulmo::test
