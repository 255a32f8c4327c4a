// The update-information request against a local HTTP server on 127.0.0.1.
#include <future>

#include "app/core/HttpClient.h"
#include "windows/core/UpdateInfo.h"
#include "tests/app/AppLogFixture.h"
#include "tests/support/LocalHttpServer.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LocalHttpServer;

// Sent as the request's API key; TearDown fails the test if any log line holds it or the "apiKey="
// parameter.
constexpr const char* kKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7cDe0f";
// A complete answer whose version 1.2.10 is newer than the default running 1.2.9, because 10 beats
// 9 as a number.
constexpr const char* kAnswer =
    R"({"version":"1.2.10","url":"https://host.example/ULMOHub_v1.2.10.dmg","filename":"ULMOHub_v1.2.10.dmg"})";

// SetUp seeds the globals with "old" values and a true flag, so ExpectUnchanged can tell that a
// failed answer left them untouched.
class UpdateRequestTest : public AppLogFixture {
 protected:
  void SetUp() override {
    AppLogFixture::SetUp();
    g_hasUpdate = true;
    g_downloadVersion = "old";
    g_downloadUrl = "old-url";
    g_downloadFilename = "old-file";
  }
  void TearDown() override {
    // Whatever happened, neither the key nor the address carrying it reached a log line.
    for (const auto& line : Lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      EXPECT_EQ(line.find("apiKey="), std::string::npos) << line;
    }
    AppLogFixture::TearDown();
  }

  // Sends one request as the state object does and handles its answer; returns once the main
  // queue has run what the answer queued there.
  std::future<void> Send(const std::string& address, std::optional<std::string> running = "1.2.9") {
    // The promise is shared so the client callback can fulfil it after OnDownloadInfo has run on
    // the client's thread.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    client.Get(DownloadInfoUrl(address, kKey), [this, done, running](const HttpAnswer& answer) {
      // published records whatever flag OnDownloadInfo passes to its publish callback; it stays
      // empty if nothing is published.
      OnDownloadInfo(answer, MainQueue::Shared(), running, [this](bool value) { published = value; }, kKey);
      done->set_value();
    });
    return future;
  }
  // Waits up to 10s for the answer, then pumps the main queue to run what OnDownloadInfo queued
  // there, so the globals are settled before any check.
  void Finish(std::future<void>& future) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    MainQueue::Shared().Pump();
  }
  void Request(const std::string& address, std::optional<std::string> running = "1.2.9") {
    auto future = Send(address, std::move(running));
    Finish(future);
  }
  void ExpectUnchanged() {
    EXPECT_TRUE(g_hasUpdate);
    EXPECT_FALSE(published.has_value());
    EXPECT_EQ(g_downloadVersion, "old");
    EXPECT_EQ(g_downloadUrl, "old-url");
    EXPECT_EQ(g_downloadFilename, "old-file");
  }

  HttpClient client{4, 5s};
  std::optional<bool> published;
};

// An address ending in "/" still yields a single slash before "api". The query keeps the order
// env, platform, service, apiKey.
TEST_F(UpdateRequestTest, AsksThePathWithTheQueryInItsOrder) {
  LocalHttpServer server([](const std::string&) { return HttpReply{200, kAnswer}; });
  Request(server.BaseAddress() + "/");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{
                                  std::string("/api/downloadInfo?env=beta&platform=mac&service=ulmohub&apiKey=") + kKey});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "(ULMOHubManager) Get download info",
                         "(ULMOHubManager) download url: https://host.example/ULMOHub_v1.2.10.dmg",
                         "(ULMOHubManager) download version: 1.2.10",
                         "(ULMOHubManager) download filename: ULMOHub_v1.2.10.dmg"}));
  EXPECT_EQ(g_downloadVersion, "1.2.10");
  EXPECT_EQ(g_downloadUrl, "https://host.example/ULMOHub_v1.2.10.dmg");
  EXPECT_EQ(g_downloadFilename, "ULMOHub_v1.2.10.dmg");
}

// Versions compare part by part as numbers: 1.2.10 beats 1.2.9, 2.0 beats 1.10.3, and 1.10 beats
// 1.9.9. An equal or older version gives no update. The unknown "extra" field is ignored, and the
// received version is stored even when it is not newer.
TEST_F(UpdateRequestTest, FlagsAnUpdateOnlyForANewerVersion) {
  struct Case {
    const char* newest;
    const char* running;
    bool update;
  };
  for (const Case& c : {Case{"1.2.10", "1.2.9", true}, Case{"1.2.9", "1.2.9", false}, Case{"1.2.8", "1.2.9", false},
                        Case{"2.0", "1.10.3", true}, Case{"1.10", "1.9.9", true}}) {
    SCOPED_TRACE(std::string(c.newest) + " against " + c.running);
    std::string body = std::string(R"({"version":")") + c.newest + R"(","url":"u","filename":"f","extra":1})";
    LocalHttpServer server([&](const std::string&) { return HttpReply{200, body}; });
    published.reset();
    Request(server.BaseAddress(), c.running);
    EXPECT_EQ(g_hasUpdate.load(), c.update);
    EXPECT_EQ(published, c.update);
    EXPECT_EQ(g_downloadVersion, c.newest);
  }
}

// For 404 and 500, two lines are logged and every global keeps its old value.
TEST_F(UpdateRequestTest, HttpErrorsAreLoggedTwiceAndChangeNothing) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    log->Clear();
    LocalHttpServer server([&](const std::string&) { return HttpReply{status, "{}"}; });
    Request(server.BaseAddress());
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "(ULMOHubManager) statusCode should be 2xx, but is " + std::to_string(status),
                           "(ULMOHubManager) response = <HTTP response: status code " + std::to_string(status) +
                               ", content type application/json>"}));
    ExpectUnchanged();
  }
}

// A body that is not JSON logs one line without the prefix. A missing field, a non-string version
// or an array gets past "Get download info" and then reports the lack; in each case the globals
// stay as they were.
TEST_F(UpdateRequestTest, UnusableAnswersChangeNothing) {
  struct Case {
    const char* body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"not json", {"error when parse download information."}},
      {R"({"version":"9.9","url":"u"})",
       {"(ULMOHubManager) Get download info", "(ULMOHubManager) Download info lacks version, url or filename."}},
      {R"({"version":9,"url":"u","filename":"f"})",
       {"(ULMOHubManager) Get download info", "(ULMOHubManager) Download info lacks version, url or filename."}},
      {R"(["version","url","filename"])",
       {"(ULMOHubManager) Get download info", "(ULMOHubManager) Download info lacks version, url or filename."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log->Clear();
    LocalHttpServer server([&](const std::string&) { return HttpReply{200, c.body}; });
    Request(server.BaseAddress());
    EXPECT_EQ(Lines(), c.lines);
    ExpectUnchanged();
  }
}

// Only the prefix and a non-empty message are checked, since the text of the refusal error is not
// fixed by this code.
TEST_F(UpdateRequestTest, ARefusedConnectionIsOneErrorLine) {
  Request("http://127.0.0.1:" + std::to_string(LocalHttpServer::ClosedPort()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("(ULMOHubManager) ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("(ULMOHubManager) ").size());
  ExpectUnchanged();
}

// The first request is held until Release(1), and the second is answered at once. The second
// answer, 1.0, is older than 1.2.9, so no update. Once released, the first answer, 3.0, overwrites
// it and raises the flag: whichever answer arrives last is kept.
TEST_F(UpdateRequestTest, TheAnswerThatCompletesLastWins) {
  std::atomic<int> calls{0};
  LocalHttpServer gated([&](const std::string&) {
    // The first request waits for the test; the second is answered at once.
    if (++calls == 1) return HttpReply{200, R"({"version":"3.0","url":"first","filename":"first.dmg"})", 1};
    return HttpReply{200, R"({"version":"1.0","url":"second","filename":"second.dmg"})"};
  });
  auto first = Send(gated.BaseAddress());
  ASSERT_TRUE(gated.WaitForRequests(1, 5s));
  auto second = Send(gated.BaseAddress());
  Finish(second);
  EXPECT_EQ(g_downloadUrl, "second");
  EXPECT_FALSE(g_hasUpdate);
  gated.Release(1);
  Finish(first);
  EXPECT_EQ(g_downloadUrl, "first");
  EXPECT_EQ(g_downloadVersion, "3.0");
  EXPECT_TRUE(g_hasUpdate);
}

// With no running version, both flags go false, yet the received version is still stored, and one
// line explains it.
TEST_F(UpdateRequestTest, WithoutARunningVersionTheFlagsGoFalse) {
  LocalHttpServer server([](const std::string&) { return HttpReply{200, kAnswer}; });
  Request(server.BaseAddress(), std::nullopt);
  EXPECT_FALSE(g_hasUpdate);
  EXPECT_EQ(published, false);
  EXPECT_EQ(g_downloadVersion, "1.2.10");
  EXPECT_EQ(Count("(ULMOHubManager) your platform does not support 'Bundle.main.object'."), 1u);
}

}  // namespace
}  // namespace ulmo::test
