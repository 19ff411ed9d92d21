// The one way this program sets up an HTTPS transfer with libcurl: only https (also
// after a redirect), the peer and its host name always verified against the system's
// store or the installation's CA file, proxies from the environment.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qm::https {

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// A transfer handle with the rules above and an error buffer; null when libcurl
// cannot make one. `error` must outlive the handle.
struct Transfer {
  Easy handle;
  char error[CURL_ERROR_SIZE] = {};

  // libcurl's own description of a failed transfer: the error buffer when it says
  // more, else the code's text.
  std::string describe(CURLcode code) const;
};

// Fills `transfer` (a fresh handle for `url`); gives an error text when libcurl refuses.
// Requests go out with CURLOPT_NOSIGNAL, so they may run on any thread.
std::string open_transfer(Transfer& transfer, const std::string& url);

}  // namespace qm::https
