/*
 * Starts the python HTTPS helper on a loopback address with a freshly made self-signed
 * certificate, and gives tests its address, routes and request log. The constructor writes empty
 * routes first, then makes up to twenty attempts. Each attempt picks a host, makes a certificate
 * for that IP, removes any stale port file, launches the script and waits for the port file. The
 * script reads routes.json and appends to requests.log, which set_routes and requests work on.
 * trust points this process at the certificate through environment variables.
 */
#include "support/https-server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace {

// An unreadable or missing file gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rename replaces the file in one step, so the server never reads half-written routes.
void write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, path);
}

// The host goes in both CN and an IP subjectAltName, so a client checking the address accepts it.
// The certificate is valid for two days, and an openssl failure throws.
void make_certificate(const std::string& dir, const std::string& host) {
  const int rc = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=" + host, "-addext",
                              "subjectAltName=IP:" + host, "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  if (rc != 0) throw std::runtime_error("openssl could not make the test certificate");
}

}  // namespace

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(Options options) {
  const std::string port_file = dir_.path() + "/port";
  // Routes exist before the server starts, so its first request finds a file.
  set_routes("{}");
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    host_ = options.fixed_port == 0 ? "127.0.0.1"
                                    : "127." + std::to_string(1 + random() % 250) + "." +
                                          std::to_string(random() % 256) + "." + std::to_string(2 + random() % 250);
    make_certificate(dir_.path(), host_);
    // Removing the old file makes the exists check below refer only to this attempt's process.
    std::filesystem::remove(port_file);
    process_ = ChildProcess({"python3", std::string(QM_SOURCE_DIR) + "/tests/support/https-server.py", "--host", host_,
                             "--port", std::to_string(options.fixed_port), "--cert", dir_.path() + "/cert.pem",
                             "--key", dir_.path() + "/key.pem", "--routes", dir_.path() + "/routes.json", "--log",
                             dir_.path() + "/requests.log", "--port-file", port_file, "--lifetime", "600"});
    // Generous for a loaded machine; ends as soon as the port is known or python gave up.
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file) && process_.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Junk in the file reads as 0, which counts as a failed attempt and retries.
    if (std::filesystem::exists(port_file)) port_ = std::atoi(read_text(port_file).c_str());
  }
  if (port_ == 0) throw std::runtime_error("the test HTTPS server did not start");
}

std::string HttpsTestServer::base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }

std::string HttpsTestServer::scheme_and_host() const { return "https://" + host_; }

void HttpsTestServer::set_routes(const std::string& routes_json) {
  write_atomically(dir_.path() + "/routes.json", routes_json);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_.path() + "/requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void HttpsTestServer::trust() const {
  ::setenv("QUILLMATE_CA_FILE", ca_file().c_str(), 1);
  // host_ is listed so 127.a.b.c addresses also bypass proxies. Both spellings are set because
  // programs read either one. The settings reach child processes started afterwards.
  const std::string no_proxy = "127.0.0.1,localhost," + host_;
  ::setenv("no_proxy", no_proxy.c_str(), 1);
  ::setenv("NO_PROXY", no_proxy.c_str(), 1);
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace qm::test
