// Test support: a loopback HTTPS server (tests/support/https-server.py) with a
// certificate made for it, answering each path as the test's routes say.
#pragma once

#include <string>
#include <vector>

#include "support/x-session.h"

namespace qm::test {

class HttpsTestServer {
 public:
  struct Options {
    // A loopback address of its own (127.a.b.c) with this fixed port, for a service the
    // program reaches at a fixed port; 0 takes 127.0.0.1 and any free port.
    int fixed_port = 0;
  };
  HttpsTestServer();
  explicit HttpsTestServer(Options options);
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // "https://HOST" (the address without the port)
  std::string scheme_and_host() const;
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The certificate, to be trusted through QUILLMATE_CA_FILE.
  std::string ca_file() const { return dir_.path() + "/cert.pem"; }

  // Replaces the routes: a JSON object from path to answer (see https-server.py).
  void set_routes(const std::string& routes_json);
  // Every request so far, one JSON object each (method, path, headers, body).
  std::vector<std::string> requests() const;

  // Trusts this server's certificate (QUILLMATE_CA_FILE) and keeps proxies away from
  // loopback (no_proxy) for this process.
  void trust() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  std::string host_;
  int port_ = 0;
};

// A JSON string literal of `text`, quotes included.
std::string json_quote(const std::string& text);

}  // namespace qm::test
