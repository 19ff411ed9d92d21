// Service requests against a real HTTPS server on loopback.
#include "assets/server-api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/https-server.h"

namespace {

using qm::ApiError;
using qm::RespondStatus;
using qm::test::HttpsTestServer;
using qm::test::json_quote;

// A throw-away token of the tests (64 printable characters, as the setting's are).
const std::string test_token = "T0k3n-of-the-tests-only_0123456789abcdefghijklmnopqrstuvwxyzABCD";

// Every test in the suite shares one server, created once and deleted after the last test, so each
// test must set its own routes before it asks.
class ServiceRequests : public ::testing::Test {
 protected:
  // trust() makes the server's certificate acceptable to api_request, and the token in the
  // environment is what api_request sends in place of any token field the caller passes.
  static void SetUpTestSuite() {
    server_ = new HttpsTestServer();
    server_->trust();
    ::setenv("QUILLMATE_SERVICE_TOKEN", test_token.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Answers /api with `route` (a route object) and asks it.
  qm::ApiResult ask(const std::string& route, std::optional<qm::FormFields> fields = std::nullopt,
                    qm::ApiRequestOptions options = {}) {
    // The routes are replaced on every call, so one case's route never answers a later case.
    server_->set_routes(R"({"/api": )" + route + "}");
    return qm::api_request(server_->base_url() + "/api", std::move(fields), false, options);
  }
  // Wraps a JSON text as the body string of a route with no status set; the cases below expect
  // that route to count as a good reply.
  static std::string reply(const std::string& json) { return R"({"body": )" + json_quote(json) + "}"; }

  static HttpsTestServer* server_;
};

HttpsTestServer* ServiceRequests::server_ = nullptr;

// A success needs respond to be exactly "success" and a payload that is not null. Any other
// respond value gives a respond error whose message is the payload: a string as it stands,
// anything else as compact JSON. A missing or null payload, or a top level that is not an object,
// gives the invalid-access text. Any status outside success (404, 500) gives "Api Result error"
// even with a good body, while 201 passes.
TEST_F(ServiceRequests, TheReplyRules) {
  struct Case {
    std::string route;
    std::string payload;  // compact JSON text of a success, or empty for an error
    ApiError error;
  };
  const ApiError invalid = ApiError::text("Access Data is not valid.");
  const std::vector<Case> cases = {
      {reply(R"({"respond":"success","payload":{"a":[1,2],"b":"x"}})"), R"({"a":[1,2],"b":"x"})", {}},
      {reply(R"({"payload":3,"respond":"success","other":null})"), "3", {}},
      {reply(R"({"respond":"danger","payload":"Token \"expired\""})"), "",
       ApiError::respond("Token \"expired\"", RespondStatus::Danger)},
      {reply(R"({"respond":"info","payload":{"n":1}})"), "", ApiError::respond(R"({"n":1})", RespondStatus::Info)},
      {reply(R"({"respond":"Success","payload":{}})"), "", ApiError::respond("{}", RespondStatus::Null)},
      {reply(R"({"respond":1,"payload":"x"})"), "", ApiError::respond("x", RespondStatus::Null)},
      {reply(R"({"respond":"success","payload":null})"), "", invalid},
      {reply(R"({"payload":{}})"), "", invalid},
      {reply(R"([{"respond":"success","payload":{}}])"), "", invalid},
      {reply(R"("success")"), "", invalid},
      {R"({"status": 404, "body": "{\"respond\":\"success\",\"payload\":{}}"})", "", ApiError::text("Api Result error")},
      {R"({"status": 500, "body": "oops"})", "", ApiError::text("Api Result error")},
      {R"({"status": 201, "body": "{\"respond\":\"success\",\"payload\":true}"})", "true", {}},
  };
  for (const Case& c : cases) {
    const qm::ApiResult result = ask(c.route);
    if (!c.payload.empty()) {
      ASSERT_TRUE(result) << c.route << ": " << result.error().message;
      // minify makes the comparison independent of the spacing the server sent.
      EXPECT_EQ(simdjson::minify(result->element()), c.payload) << c.route;
    } else {
      ASSERT_FALSE(result) << c.route;
      // ApiError equality covers both the message and the RespondStatus, so a case with the right
      // text but the wrong status fails.
      EXPECT_EQ(result.error(), c.error) << c.route << ": " << result.error().message;
    }
  }
}

// A body that does not parse is a Message error and not one of the access or status errors.
TEST_F(ServiceRequests, ABodyThatIsNoJson) {
  const qm::ApiResult result = ask(reply("<html>maintenance</html>"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Data decode error: ")) << result.error().message;
  EXPECT_EQ(result.error().kind, ApiError::Kind::Message);
}

TEST_F(ServiceRequests, TheReplyIsReadInTheCharacterSetItNames) {
  // "café" in Latin-1: e9 is one byte.
  const qm::ApiResult latin1 = ask(
      R"({"body_hex": ")" + std::string("7b22726573706f6e64223a2273756363657373222c227061796c6f6164223a22636166e9227d") +
      R"(", "headers": {"Content-Type": "application/json; charset=ISO-8859-1"}})");
  ASSERT_TRUE(latin1) << latin1.error().message;
  // The payload must come back as UTF-8, decoded from the character set that Content-Type names.
  EXPECT_EQ(qm::json_display_text(latin1->element()), "caf\xc3\xa9");
  // Without a character set it is UTF-8; a stray byte reads as U+FFFD.
  const qm::ApiResult stray = ask(
      R"({"body_hex": ")" + std::string("7b22726573706f6e64223a2273756363657373222c227061796c6f6164223a22636166e9227d") +
      R"("})");
  ASSERT_TRUE(stray) << stray.error().message;
  // These are the same bytes as above but with no header, so the byte that is not UTF-8 becomes
  // the replacement character.
  EXPECT_EQ(qm::json_display_text(stray->element()), "caf\xef\xbf\xbd");
}

// The count of requests before the call shows that exactly one request reached the server.
TEST_F(ServiceRequests, SendsTheFormWithTheTokenInPlaceOfTheCallers) {
  const std::size_t before = server_->requests().size();
  const qm::ApiResult result = ask(reply(R"({"respond":"success","payload":{}})"),
                                   qm::FormFields{{"name", "a b"}, {"token", "the caller's"}, {"\xc3\xa9", "\xc3\xbc&=+~*-._"}});
  ASSERT_TRUE(result) << result.error().message;
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), before + 1);
  simdjson::dom::parser parser;
  const simdjson::dom::element request = parser.parse(requests.back());
  EXPECT_EQ(std::string_view(request["method"]), "POST");
  EXPECT_EQ(std::string_view(request["headers"]["content-type"]), "application/x-www-form-urlencoded; charset=UTF-8");
  // The token field stays in its place but carries the environment token. Spaces become '+', '~'
  // is escaped as %7E, and "*-._" pass unescaped.
  EXPECT_EQ(std::string_view(request["body"]), "name=a+b&token=" + test_token + "&%C3%A9=%C3%BC%26%3D%2B%7E*-._");
}

TEST_F(ServiceRequests, TheFormEncoding) {
  EXPECT_EQ(qm::form_encode({}), "");
  EXPECT_EQ(qm::form_encode({{"a", ""}, {"b c", "1 2"}}), "a=&b+c=1+2");
  EXPECT_EQ(qm::form_encode({{"k", "\t\n/?#%"}}), "k=%09%0A%2F%3F%23%25");
  // Bytes that are not well-formed UTF-8 are replaced by U+FFFD before percent-encoding.
  EXPECT_EQ(qm::form_encode({{"k", "\xff"}}), "k=%EF%BF%BD");  // an ill-formed byte is U+FFFD
}

TEST_F(ServiceRequests, AServerThatNeverAnswersTimesOut) {
  EXPECT_EQ(qm::ApiRequestOptions{}.timeout, std::chrono::seconds(30));
  // The hang route never answers, so the 1.5 s option, not the 30 s default, ends the wait.
  const qm::ApiResult result = ask(R"({"hang": true})", std::nullopt, {std::chrono::milliseconds(1500)});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Api request error: ")) << result.error().message;
}

TEST_F(ServiceRequests, ABodyCutShortIsAnAccessError) {
  // The declared length of 400 is longer than the body sent, so the connection ends early and
  // reading the body fails.
  const qm::ApiResult result = ask(R"({"body": "{\"respond\":", "length": 400})");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Api access error: ")) << result.error().message;
}

TEST_F(ServiceRequests, OnlyVerifiedHttps) {
  HttpsTestServer stranger;
  stranger.set_routes(R"({"/api": {"body": "{\"respond\":\"success\",\"payload\":1}"}})");
  // The second server is never trusted, so its certificate fails verification. A plain-http URL
  // and a string that is not a URL fail the same way.
  for (const std::string& url : std::vector<std::string>{stranger.base_url() + "/api", "http://127.0.0.1:9/api", "no url at all"}) {
    const qm::ApiResult result = qm::api_request(url, std::nullopt, false);
    ASSERT_FALSE(result) << url;
    EXPECT_TRUE(result.error().message.starts_with("Api request error: ")) << result.error().message;
  }
  // No request reaches the untrusted server, which shows the refusal happens before anything is
  // sent.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST(ServiceTexts, InvalidAccessData) { EXPECT_EQ(qm::invalid_access_data_error(), "Access Data is not valid."); }

}  // namespace
