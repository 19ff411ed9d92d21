// The file downloader against a real HTTPS server on loopback.
#include "lib/download-sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/https-server.h"

namespace {

using qm::test::HttpsTestServer;
using qm::test::TempDir;

// Reads in binary mode so the comparisons below see every byte exactly as it was written, with no
// newline translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream is flushed and closed at the end of this statement, so the file is complete
// before the next line of a test runs.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The byte pattern the server sends for body_size.
std::string pattern(std::size_t size) {
  // Byte i holds i mod 256, so a size of 300 gives 0 through 255 and then 0 through 43; tests
  // compare downloaded files against this to check that every byte arrived in order.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

// One server is shared by the whole suite, while each test gets a fresh TempDir in folder_, so
// files never carry over between tests. Each test sets the server routes it needs.
class Downloader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once before the first test, and trust() is called on it only here;
    // AnUntrustedCertificateWritesNothing depends on a second server not getting this call.
    server_ = new HttpsTestServer();
    server_->trust();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  struct Run {
    // Holds the saved path or the error text. progress keeps every percentage passed to the
    // callback, in the order of the calls.
    std::expected<std::filesystem::path, std::string> result;
    std::vector<std::int32_t> progress;
  };
  Run download(const std::string& path_and_query) {
    // Starts as an empty error so the struct exists before the call; the lambda captures run by
    // reference and appends straight into it.
    Run run{std::unexpected(std::string()), {}};
    run.result = qm::download_file(folder_.path(), server_->base_url() + path_and_query,
                                   [&run](std::int32_t percent) { run.progress.push_back(percent); });
    return run;
  }
  std::filesystem::path in_folder(const std::string& name) const { return std::filesystem::path(folder_.path()) / name; }
  // Counts the requests the shared server has logged across the whole suite, so tests compare a
  // count before and after rather than an absolute number.
  std::size_t request_count() const { return server_->requests().size(); }

  static HttpsTestServer* server_;
  TempDir folder_;
};

HttpsTestServer* Downloader::server_ = nullptr;

TEST_F(Downloader, StoresTheBodyUnderTheLastSegmentAsWritten) {
  server_->set_routes(R"({"/files/a%20b.bin": {"body": "hello"}, "/files/setup.run": {"body": "query"}})");
  // The percent escape is kept as written in the saved name.
  const Run escaped = download("/files/a%20b.bin");
  ASSERT_TRUE(escaped.result) << escaped.result.error();
  EXPECT_EQ(*escaped.result, in_folder("a%20b.bin"));
  EXPECT_EQ(read_file(*escaped.result), "hello");

  // The query and fragment are not part of the saved name.
  const Run with_query = download("/files/setup.run?version=2#part");
  ASSERT_TRUE(with_query.result) << with_query.result.error();
  EXPECT_EQ(*with_query.result, in_folder("setup.run"));
}

TEST_F(Downloader, FileNameRule) {
  struct Case {
    std::string url;
    std::string expected;  // the name, or the error text
  };
  // An empty expected value means a URL parse failure, "File name error" means the URL parsed but
  // its last segment names no file, and anything else is the expected name.
  const std::vector<Case> cases = {
      {"https://h.example/", "File name error"},
      {"https://h.example", "File name error"},
      {"https://h.example/dir/", "File name error"},
      {"https://h.example/dir/.", "File name error"},
      {"https://h.example/dir/..", "File name error"},
      {"https://h.example/dir/a\\..\\b", "File name error"},
      {"https://h.example/dir/x.bin?y=/z", "x.bin"},
      {"https://h.example/a%2F..%2Fb", "a%2F..%2Fb"},
      {"https://h.example/%2e%2e", "%2e%2e"},
      {"https://h.example/v1.2/setup", "setup"},
      {std::string("https://h.example/a\0b", 21), ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto name = qm::download_file_name(c.url);
    if (c.expected.empty()) {
      ASSERT_FALSE(name) << c.url;
      EXPECT_TRUE(name.error().starts_with("Url Parsing Error: ")) << name.error();
    } else if (c.expected == "File name error") {
      ASSERT_FALSE(name) << c.url << " gave " << *name;
      EXPECT_EQ(name.error(), c.expected) << c.url;
    } else {
      ASSERT_TRUE(name) << c.url << ": " << name.error();
      EXPECT_EQ(*name, c.expected) << c.url;
    }
  }
}

TEST_F(Downloader, ANameThatIsNoFileFailsBeforeAnyRequest) {
  const std::size_t before = request_count();
  for (const std::string path : {"/", "/dir/", "/dir/.."}) {
    const Run run = download(path);
    ASSERT_FALSE(run.result) << path;
    EXPECT_EQ(run.result.error(), "File name error") << path;
  }
  // An unchanged count shows that the name is rejected before any connection is made.
  EXPECT_EQ(request_count(), before);
}

TEST_F(Downloader, AnswersThatAreNoFile) {
  struct Case {
    std::string route;
    std::string error;
  };
  // Error statuses are reported as such even without a length header, while a 200 answer with no
  // length gives the file access error; in every case no file is left and no progress is reported.
  const std::vector<Case> cases = {
      {R"({"status": 404, "body": "<html>not found</html>"})", "Error: HTTP status 404"},
      {R"({"status": 500, "body": "<html>oops</html>"})", "Error: HTTP status 500"},
      {R"({"status": 404, "body": "", "length": null})", "Error: HTTP status 404"},
      {R"({"body": "no length header", "length": null})", "Error: File access error."},
  };
  for (const Case& c : cases) {
    server_->set_routes(R"({"/get/file.bin": )" + c.route + "}");
    const Run run = download("/get/file.bin");
    ASSERT_FALSE(run.result) << c.route;
    EXPECT_EQ(run.result.error(), c.error) << c.route;
    EXPECT_FALSE(std::filesystem::exists(in_folder("file.bin"))) << c.route;
    EXPECT_TRUE(run.progress.empty());
  }
}

TEST_F(Downloader, AnErrorAnswerLeavesAGoodEarlierDownloadAsItWas) {
  write_file(in_folder("keep.bin"), "a good download");
  server_->set_routes(R"({"/keep.bin": {"status": 500, "body": "x"}})");
  const Run run = download("/keep.bin");
  ASSERT_FALSE(run.result);
  // The error answer must not truncate or replace a file already in the folder.
  EXPECT_EQ(read_file(in_folder("keep.bin")), "a good download");
}

TEST_F(Downloader, AFileOfTheDeclaredLengthIsGivenBackUntouched) {
  // The existing file has 10 bytes, the same as the declared length of the new body, so its old
  // contents are returned and no progress is reported.
  write_file(in_folder("same.bin"), "0123456789");
  server_->set_routes(R"({"/same.bin": {"body": "abcdefghij"}})");
  const Run run = download("/same.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(read_file(*run.result), "0123456789");
  EXPECT_TRUE(run.progress.empty());
}

TEST_F(Downloader, AFileOfAnotherLengthIsDownloadedAnew) {
  write_file(in_folder("other.bin"), "an older and longer file");
  server_->set_routes(R"({"/other.bin": {"body": "new"}})");
  const Run run = download("/other.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(read_file(*run.result), "new");
  // The whole 3-byte body is reported as one 100 percent.
  EXPECT_EQ(run.progress, std::vector<std::int32_t>{100});
}

TEST_F(Downloader, AnEmptyBodyMakesAnEmptyFileWithoutProgress) {
  server_->set_routes(R"({"/empty.bin": {"body": ""}})");
  const Run run = download("/empty.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(std::filesystem::exists(*run.result));
  EXPECT_EQ(std::filesystem::file_size(*run.result), 0u);
  EXPECT_TRUE(run.progress.empty());
}

TEST_F(Downloader, ABodyCutShortKeepsWhatArrived) {
  // The server declares 9000 bytes but sends only 5000. The single report is 5000 × 100 / 9000 =
  // 55.5, cut down to 55, and the partial file is kept.
  server_->set_routes(R"({"/cut.bin": {"body_size": 5000, "length": 9000}})");
  const Run run = download("/cut.bin");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "Fail downloading full package.");
  EXPECT_EQ(read_file(in_folder("cut.bin")), pattern(5000));
  EXPECT_EQ(run.progress, std::vector<std::int32_t>{55});
}

TEST_F(Downloader, ABodyReadInOnePieceReportsOnce) {
  server_->set_routes(R"({"/one.bin": {"body_size": 10000}})");
  const Run run = download("/one.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(read_file(*run.result), pattern(10000));
  // A 10000-byte body is reported only once, at 100.
  EXPECT_EQ(run.progress, std::vector<std::int32_t>{100});
}

TEST_F(Downloader, ASlowBodyReportsEachPercentageOnceRising) {
  server_->set_routes(R"({"/slow.bin": {"body_size": 1048576, "chunk": 4096, "delay_ms": 1}})");
  const Run run = download("/slow.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(read_file(*run.result), pattern(1048576));
  ASSERT_FALSE(run.progress.empty());
  EXPECT_GT(run.progress.front(), 0);
  // Percentages must rise strictly, so no value is repeated.
  for (std::size_t i = 1; i < run.progress.size(); ++i) EXPECT_LT(run.progress[i - 1], run.progress[i]);
  EXPECT_EQ(run.progress.back(), 100);
  // Pieces of 4 kB are under a percent each, so most percentages show.
  EXPECT_GT(run.progress.size(), 20u);
}

// The saved name comes from the requested URL (app.bin), not from the redirect target.
TEST_F(Downloader, FollowsRedirectsToHttpsOnly) {
  server_->set_routes(R"({"/moved/app.bin": {"status": 302, "headers": {"Location": "/real/other-name.bin"}},
                          "/real/other-name.bin": {"body": "redirected"},
                          "/insecure/app.bin": {"status": 302, "headers": {"Location": "http://127.0.0.1:9/app.bin"}}})");
  const Run moved = download("/moved/app.bin");
  ASSERT_TRUE(moved.result) << moved.result.error();
  EXPECT_EQ(*moved.result, in_folder("app.bin"));
  EXPECT_EQ(read_file(*moved.result), "redirected");

  // Removing the earlier file means the exists check below shows only what the refused redirect
  // did.
  std::filesystem::remove(in_folder("app.bin"));
  const Run insecure = download("/insecure/app.bin");
  ASSERT_FALSE(insecure.result);
  EXPECT_TRUE(insecure.result.error().starts_with("Error: ")) << insecure.result.error();
  EXPECT_FALSE(std::filesystem::exists(in_folder("app.bin")));
}

TEST_F(Downloader, PlainHttpIsRefused) {
  // Port 9 on loopback, with an empty callback.
  const auto result = qm::download_file(folder_.path(), "http://127.0.0.1:9/file.bin", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Error: ")) << result.error();
}

TEST_F(Downloader, AnUntrustedCertificateWritesNothing) {
  // A second server whose certificate was never trusted; its empty request log shows that no HTTP
  // request got through.
  HttpsTestServer stranger;  // its certificate is not the one trusted
  stranger.set_routes(R"({"/file.bin": {"body": "x"}})");
  const auto result = qm::download_file(folder_.path(), stranger.base_url() + "/file.bin", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Error: ")) << result.error();
  EXPECT_FALSE(std::filesystem::exists(in_folder("file.bin")));
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(Downloader, DoesNotWriteThroughALink) {
  TempDir elsewhere;
  const auto target = std::filesystem::path(elsewhere.path()) / "victim";
  write_file(target, "precious");
  // The name to be saved is a symlink into another temporary folder; the download must fail and
  // leave the link target unchanged.
  std::filesystem::create_symlink(target, in_folder("link.bin"));
  server_->set_routes(R"({"/link.bin": {"body": "planted"}})");
  const Run run = download("/link.bin");
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().starts_with("Error: ")) << run.result.error();
  EXPECT_EQ(read_file(target), "precious");
}

TEST_F(Downloader, AMissingFolderIsAnError) {
  server_->set_routes(R"({"/file.bin": {"body": "x"}})");
  // The target folder does not exist, and that must be reported as an error.
  const auto result = qm::download_file(std::filesystem::path(folder_.path()) / "missing",
                                        server_->base_url() + "/file.bin", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Error: ")) << result.error();
}

TEST_F(Downloader, AnAddressThatDoesNotParse) {
  // A URL that does not parse gives the URL parsing error, not the file name error.
  const auto result = qm::download_file(folder_.path(), "::not a url::", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Url Parsing Error: ")) << result.error();
}

}  // namespace
