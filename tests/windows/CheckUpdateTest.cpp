// The update prompt's model: its own request against a loopback server, the answers it applies and
// the exact lines it logs (never the API key).
#include <future>

#include "app/core/HttpClient.h"
#include "tests/app/AppLogFixture.h"
#include "tests/support/LocalHttpServer.h"
#include "windows/updater/checkUpdate.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LocalHttpServer;

// The scan in TearDown looks for this text in every log line, while each request target in
// AnswersTable must carry it.
constexpr const char* kKey = "Zq8kApiKeyThatMustNotLeak42";

// Builds checkUpdate models over a real HttpClient, so each request reaches a loopback server.
class CheckUpdateTest : public AppLogFixture {
 protected:
  // Scans this test's log lines before the base TearDown runs.
  void TearDown() override {
    for (const auto& line : Lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      // The parameter name is checked as well as the key, so logging the whole request target
      // fails the test whatever the key's value.
      EXPECT_EQ(line.find("apiKey="), std::string::npos) << line;
    }
    AppLogFixture::TearDown();
  }

  // Makes a model as the scene does (one request) and waits for that answer to be applied.
  std::shared_ptr<checkUpdate> Make(const std::string& address, std::optional<std::string> bundle) {
    // Held by shared_ptr so the copies captured in both lambdas keep the promise alive for as long
    // as the client holds the completion.
    auto answered = std::make_shared<std::promise<void>>();
    checkUpdate::Dependencies deps;
    // The model's completion runs first and the promise is set after it, so once the wait returns
    // the model has seen the answer. Make expects one request per model, because a second
    // set_value on the same promise throws.
    deps.httpGet = [this, answered](std::string url, std::function<void(const HttpAnswer&)> completion) {
      client.Get(std::move(url), [answered, completion](const HttpAnswer& answer) {
        completion(answer);
        answered->set_value();
      });
    };
    deps.mainQueue = &MainQueue::Shared();
    deps.serviceAddress = address;
    deps.apiKey = kKey;
    deps.bundleVersion = std::move(bundle);
    auto model = checkUpdate::Make(std::move(deps));
    // A 10 s wait that runs out fails the expectation, but Make still pumps and returns the model.
    EXPECT_EQ(answered->get_future().wait_for(10s), std::future_status::ready);
    // Runs whatever the completion left on the main queue, so the fields read after Make hold the
    // applied answer.
    MainQueue::Shared().Pump();
    return model;
  }

  HttpClient client{2, std::chrono::seconds(10)};
};

TEST_F(CheckUpdateTest, AnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> bundle;
    std::vector<std::string> lines;
    bool hasUpdate;
    std::string newVersion;
    std::string currentVersion;
    checkUpdate::Check check;
  };
  using enum checkUpdate::Check;
  const std::string answer = R"({"version":"2.1.0","url":"https://h.example/ULMOHub_v2.1.0.dmg"})";
  // The "numeric order" row shows versions compared part by part as numbers, because as text
  // 1.10.0 would sort before 1.9.0. Failed rows leave both versions empty. With no bundle version
  // the answer is still applied and newVersion is set, but there is nothing to compare against, so
  // hasUpdate stays false.
  const Case cases[] = {
      {"newer", 200, answer, "2.0.3", {"Get download info"}, true, "2.1.0", "2.0.3", answered},
      {"same", 200, answer, "2.1.0", {"Get download info"}, false, "2.1.0", "2.1.0", answered},
      {"numeric order", 200, R"({"version":"1.10.0","url":"u"})", "1.9.0", {"Get download info"}, true, "1.10.0",
       "1.9.0", answered},
      {"not found", 404, "{}", "2.0.3",
       {"statusCode should be 2xx, but is 404",
        "response = <HTTP response: status code 404, content type application/json>"},
       false, "", "", failed},
      {"not json", 200, "<html>", "2.0.3", {"(UpdaterView) Error when parse download information."}, false, "", "",
       failed},
      {"no url", 200, R"({"version":"9"})", "2.0.3", {"(UpdaterView) Download information lacks url or version."},
       false, "", "", failed},
      {"url not text", 200, R"({"version":"9","url":5})", "2.0.3",
       {"(UpdaterView) Download information lacks url or version."}, false, "", "", failed},
      {"no bundle version", 200, answer, std::nullopt,
       {"Get download info", "your platform does not support 'Bundle.main.object'."}, false, "2.1.0", "", answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the shared flag are reset for each row, so the line list and the flag check see
    // only this case.
    log->Clear();
    g_hasUpdate = true;
    // Replies with the row's status and body to any target; the server lives only for this
    // iteration.
    LocalHttpServer server([&](const std::string&) { return HttpReply{c.status, c.body}; });
    auto model = Make(server.BaseAddress(), c.bundle);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(model->hasUpdate, c.hasUpdate);
    EXPECT_EQ(model->newVersion, c.newVersion);
    EXPECT_EQ(model->currentVersion, c.currentVersion);
    EXPECT_EQ(model->check, c.check);
    // Only a missing bundle version writes the shared flag (to false).
    EXPECT_EQ(g_hasUpdate.load(), c.bundle.has_value());
    // Exactly one request per model, and its target carries the key as a query parameter.
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_NE(server.Targets()[0].find(std::string("apiKey=") + kKey), std::string::npos);
  }
}

TEST_F(CheckUpdateTest, NoAnswerLogsTheErrorAloneAndTheLaterAnswerWins) {
  // The request goes to a port with no listener, so it gets no HTTP answer and the check ends as
  // failed.
  auto model = Make("http://127.0.0.1:" + std::to_string(LocalHttpServer::ClosedPort()), "2.0.3");
  auto lines = Lines();
  // The one line's text depends on the transport error, so only its count and non-emptiness are
  // fixed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_FALSE(model->hasUpdate);
  EXPECT_EQ(model->check, checkUpdate::Check::failed);

  int changes = 0;
  model->onChange = [&] { ++changes; };
  // Answers applied in order: the second one overwrites the first, and since 2 is not newer than
  // 2.0.3 hasUpdate stays false.
  model->OnAnswer(HttpAnswer{true, "", 200, "application/json", R"({"version":"3","url":"a"})"});
  model->OnAnswer(HttpAnswer{true, "", 200, "application/json", R"({"version":"2","url":"b"})"});
  MainQueue::Shared().Pump();
  EXPECT_EQ(model->newVersion, "2");
  EXPECT_EQ(model->fileUrl, "b");
  EXPECT_FALSE(model->hasUpdate);
  EXPECT_EQ(model->check, checkUpdate::Check::answered);
  // A repeat that fails then takes back nothing the answer told.
  model->OnAnswer(HttpAnswer{false, "timed out", 0, "", ""});
  MainQueue::Shared().Pump();
  // The failed repeat leaves check at answered.
  EXPECT_EQ(model->check, checkUpdate::Check::answered);
  EXPECT_GT(changes, 0);
}

// With no update service configured the prompt sends nothing and knows it could not check.
TEST_F(CheckUpdateTest, WithoutAServiceAddressNothingIsSent) {
  int requests = 0;
  checkUpdate::Dependencies deps;
  deps.httpGet = [&](std::string, std::function<void(const HttpAnswer&)>) { ++requests; };
  deps.mainQueue = &MainQueue::Shared();
  deps.apiKey = kKey;
  deps.bundleVersion = "2.0.3";
  // No serviceAddress is set on deps.
  auto model = checkUpdate::Make(std::move(deps));
  model->RequestDownloadInfo();
  MainQueue::Shared().Pump();
  EXPECT_EQ(requests, 0);
  EXPECT_FALSE(model->hasUpdate);
  EXPECT_EQ(model->currentVersion, "");
  EXPECT_EQ(model->check, checkUpdate::Check::failed);
  // Nothing is logged either, unlike a failed request.
  EXPECT_TRUE(Lines().empty());
}

// beta and alpha map to their upper-case names in parentheses, and release maps to no suffix.
TEST(VersionSuffixTest, EnvironmentNames) {
  EXPECT_EQ(VersionSuffix("beta"), "(BETA)");
  EXPECT_EQ(VersionSuffix("alpha"), "(ALPHA)");
  EXPECT_EQ(VersionSuffix("release"), "");
}

}  // namespace
}  // namespace ulmo::test
