/*
 * Checks that app-route requests reach a registered sink in the order they were made. Requests
 * made before any sink is registered are only logged, and are not delivered once a sink arrives.
 * Texts that fail the URL check reach neither the sink nor the log. Each test captures all log
 * output in a memory logger, and TearDown clears both the sink and the loggers.
 */
#include <gtest/gtest.h>

#include "foundation/log/LogRouter.h"
#include "foundation/shell/AppRoutes.h"

namespace ulmo {
namespace {

class AppRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { LogRouter::Shared().AddLogger(mem, 0xFFFFFFFF); }
  void TearDown() override {
    // Clearing the sink puts the next test back in the no-sink state that the first test relies
    // on.
    SetAppRouteSink(nullptr);
    LogRouter::Shared().RemoveAllLoggers();
  }
  std::shared_ptr<MemoryLogger> mem = std::make_shared<MemoryLogger>();
};

TEST_F(AppRoutesTest, RequestsBeforeTheSinkIsRegisteredAreLoggedAndDropped) {
  OpenBlockWindow();
  EXPECT_EQ(mem->Count("myApp://myBlock"), 1u);
  std::vector<std::string> routed;
  SetAppRouteSink([&](const std::string& url) { routed.push_back(url); });
  EXPECT_TRUE(routed.empty());  // nothing was kept for later
}

TEST_F(AppRoutesTest, UrlsReachTheSinkAndOtherTextsDoNothing) {
  std::vector<std::string> routed;
  SetAppRouteSink([&](const std::string& url) { routed.push_back(url); });
  OpenAppWindow("myApp://myAbout");
  OpenBlockWindow();
  OpenAppWindow("https://example.com/path?q=1&r=%20#frag");
  // The rejected texts are: empty, no scheme, a space, a scheme starting with a digit, a line
  // feed, an empty scheme, and quote characters.
  for (const char* notUrl : {"", "no scheme here", "myApp://my About", "1abc:x", "myApp://x\nmyApp://y", ":x",
                             "myApp://\"quoted\""}) {
    OpenAppWindow(notUrl);
  }
  EXPECT_EQ(routed, (std::vector<std::string>{"myApp://myAbout", "myApp://myBlock",
                                              "https://example.com/path?q=1&r=%20#frag"}));
  // A rejected text is dropped without a log line, unlike a good request that arrives before the
  // sink.
  EXPECT_TRUE(mem->Lines().empty());
}

}  // namespace
}  // namespace ulmo
