// Installer signatures (Ed25519 with OpenSSL) and starting exactly the checked bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/code-signature.h"
#include "platform/installer.h"
#include "support/program-run.h"
#include "support/x-session.h"

namespace {

using qm::test::TempDir;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string signature_of(const std::string& private_pem, const std::string& data) {
  auto signature = qm::signature::sign(private_pem, bytes_of(data));
  EXPECT_TRUE(signature) << signature.error();
  return signature ? std::string(signature->begin(), signature->end()) : std::string();
}

// Waits (generously, ending as soon as it holds) for a condition.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = qm::signature::generate_key_pair();
    ASSERT_TRUE(pair) << pair.error();
    keys_ = *pair;
    marker_ = fs::path(dir_.path()) / "marker";
    installer_ = fs::path(dir_.path()) / "setup.run";
    // It notes each run, its argument count and where its standard streams go.
    script_ = "#!/bin/sh\necho \"ran $# $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> '" +
              marker_.string() + "'\n";
  }

  std::expected<qm::platform::VerifiedInstaller, std::string> verify(const std::string& signature,
                                                                     const std::string& public_pem) {
    return qm::platform::verify_installer(installer_, bytes_of(signature), public_pem);
  }

  TempDir dir_;
  qm::signature::KeyPair keys_;
  fs::path marker_;
  fs::path installer_;
  std::string script_;
};

TEST_F(Installer, ASignedInstallerRunsOnceDetachedWithNothingAttached) {
  write_file(installer_, script_);
  ::chmod(installer_.c_str(), 0644);
  auto verified = verify(signature_of(keys_.private_pem, script_), keys_.public_pem);
  ASSERT_TRUE(verified) << verified.error();
  struct stat info {};
  ASSERT_EQ(::stat(installer_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto pid = qm::platform::start_installer(std::move(*verified));
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return read_file(marker_).find('\n') != std::string::npos; }));
  // Reaped once it ends: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
  EXPECT_EQ(read_file(marker_), "ran 0 /dev/null /dev/null /dev/null\n");
}

TEST_F(Installer, WhatRunsIsWhatWasChecked) {
  write_file(installer_, script_);
  auto verified = verify(signature_of(keys_.private_pem, script_), keys_.public_pem);
  ASSERT_TRUE(verified) << verified.error();
  // Swapped after the check: the checked copy runs, not the new file.
  write_file(installer_, "#!/bin/sh\necho swapped >> '" + marker_.string() + "'\n");
  ASSERT_TRUE(qm::platform::start_installer(std::move(*verified)));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker_) && !read_file(marker_).empty(); }));
  EXPECT_TRUE(read_file(marker_).starts_with("ran 0")) << read_file(marker_);
}

TEST_F(Installer, RefusesEverythingButAGoodSignature) {
  const auto other = qm::signature::generate_key_pair();
  ASSERT_TRUE(other);
  const std::string good = signature_of(keys_.private_pem, script_);
  std::string tampered_script = script_;
  tampered_script[12] ^= 1;
  struct Case {
    const char* what;
    std::string file;
    std::string signature;
    std::string public_pem;
  };
  const std::vector<Case> cases = {
      {"no signature", script_, "", keys_.public_pem},
      {"a cut signature", script_, good.substr(0, 63), keys_.public_pem},
      {"a longer signature", script_, good + "x", keys_.public_pem},
      {"a file changed after signing", tampered_script, good, keys_.public_pem},
      {"another key's signature", script_, signature_of(other->private_pem, script_), keys_.public_pem},
      {"no key configured", script_, good, ""},
      {"a key that does not read", script_, good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
  };
  for (const Case& c : cases) {
    write_file(installer_, c.file);
    ::chmod(installer_.c_str(), 0600);
    const auto verified = verify(c.signature, c.public_pem);
    EXPECT_FALSE(verified) << c.what;
    struct stat info {};
    ::stat(installer_.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what << ": made executable anyway";
  }
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Installer, RefusesALink) {
  const fs::path real = fs::path(dir_.path()) / "real.run";
  write_file(real, script_);
  fs::create_symlink(real, installer_);
  EXPECT_FALSE(verify(signature_of(keys_.private_pem, script_), keys_.public_pem));
}

TEST_F(Installer, AFileThatCannotRunIsAnErrorNotACrash) {
  const std::string text = "plain text, no program";
  write_file(installer_, text);
  auto verified = verify(signature_of(keys_.private_pem, text), keys_.public_pem);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_FALSE(qm::platform::start_installer(std::move(*verified)));
}

TEST(CodeSignature, AgreesWithTheStockOpensslTool) {
  TempDir dir;
  const std::string key = dir.path() + "/key.pem";
  const std::string pub = dir.path() + "/pub.pem";
  const std::string file = dir.path() + "/setup.run";
  write_file(file, "installer bytes\n");
  ASSERT_EQ(qm::test::run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}), 0);
  ASSERT_EQ(qm::test::run_program({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}), 0);
  ASSERT_EQ(qm::test::run_program({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", file, "-out",
                                   file + ".sig"}),
            0);
  const std::string signature = read_file(file + ".sig");
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(qm::signature::verify(read_file(pub), bytes_of(read_file(file)), bytes_of(signature)));
  // And ours signs what the stock tool accepts.
  const std::string ours = signature_of(read_file(key), read_file(file));
  EXPECT_EQ(ours, signature);  // Ed25519 signatures are deterministic
}

TEST(CodeSignature, TheSigningToolMakesWhatTheStockToolAndTheProgramAccept) {
  TempDir dir;
  const std::string tool = QM_BINARY_DIR "/tools/quillmate-sign/quillmate-sign";
  const std::string key = dir.path() + "/key.pem";
  const std::string pub = dir.path() + "/pub.pem";
  const std::string file = dir.path() + "/setup.run";
  write_file(file, "installer bytes\n");
  ASSERT_EQ(qm::test::run_program({tool, "keygen", key, pub}), 0);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(qm::test::run_program({tool, "sign", key, file}), 0);
  EXPECT_EQ(qm::test::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", file,
                                   "-sigfile", file + ".sig"}),
            0);
  EXPECT_TRUE(qm::signature::verify(read_file(pub), bytes_of(read_file(file)), bytes_of(read_file(file + ".sig"))));
  EXPECT_EQ(qm::test::run_program({tool, "verify", pub, file}), 0);
  write_file(file, "changed\n");
  EXPECT_EQ(qm::test::run_program({tool, "verify", pub, file}), 1);
  EXPECT_EQ(qm::test::run_program({tool, "sign", key}), 2);
}

// A folder opens as a stream and reads as nothing, which once signed and verified as empty
// content; a pipe would block. Each is an error, for every path the tool reads.
TEST(CodeSignature, TheSigningToolReadsOnlyRegularFiles) {
  TempDir dir;
  const std::string tool = QM_BINARY_DIR "/tools/quillmate-sign/quillmate-sign";
  const std::string key = dir.path() + "/key.pem";
  const std::string pub = dir.path() + "/pub.pem";
  const std::string file = dir.path() + "/setup.run";
  const std::string folder = dir.path() + "/folder";
  const std::string pipe = dir.path() + "/pipe";
  const std::string written = dir.path() + "/written.sig";
  // A good signature of empty content, which is what a folder read as.
  const std::string of_nothing = dir.path() + "/nothing.sig";
  ASSERT_EQ(qm::test::run_program({tool, "keygen", key, pub}), 0);
  write_file(file, "installer bytes\n");
  write_file(of_nothing, signature_of(read_file(key), ""));
  ASSERT_EQ(qm::test::run_program({tool, "sign", key, file}), 0);
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"sign", key, folder, written},   {"sign", key, pipe, written},       {"sign", folder, file, written},
      {"verify", pub, folder, of_nothing}, {"verify", pub, pipe, of_nothing}, {"verify", folder, file},
      {"verify", pub, file, folder},    {"verify", pub, file, pipe},
  };
  for (const auto& command : commands) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto run = qm::test::run_to_end({.argv = argv, .env = qm::test::environment_without({}), .cwd = {}});
    EXPECT_EQ(run.exit_code, 1) << command[0] << " " << command[1] << " " << command[2] << ": " << run.out;
    EXPECT_FALSE(fs::exists(written)) << command[0] << " " << command[2];
    fs::remove(written);
  }
  // The regular files still sign and verify.
  EXPECT_EQ(qm::test::run_program({tool, "verify", pub, file}), 0);
}

TEST(CodeSignature, RefusesAKeyOfAnotherKind) {
  TempDir dir;
  const std::string key = dir.path() + "/rsa.pem";
  ASSERT_EQ(qm::test::run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-out", key}),
            0);
  std::string pub;
  ASSERT_EQ(qm::test::run_program({"openssl", "pkey", "-in", key, "-pubout"}, &pub), 0);
  const std::string signature(64, 'x');
  const auto checked = qm::signature::verify(pub, bytes_of("data"), bytes_of(signature));
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("not an Ed25519"), std::string::npos) << checked.error();
}

}  // namespace
