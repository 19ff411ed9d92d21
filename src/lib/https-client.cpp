#include "lib/https-client.h"

#include <mutex>

#include "lib/installation-settings.h"

namespace qm::https {

namespace {

void global_init_once() {
  // curl_global_init is not thread-safe; every transfer comes here first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Follows at most this many redirects, each to https only.
constexpr long max_redirects = 10;

}  // namespace

std::string Transfer::describe(CURLcode code) const {
  std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string open_transfer(Transfer& transfer, const std::string& url) {
  global_init_once();
  transfer.handle.reset(curl_easy_init());
  CURL* h = transfer.handle.get();
  if (h == nullptr) return "libcurl could not start a transfer";
  transfer.error[0] = '\0';

  const auto failed = [&](CURLcode code) { return code != CURLE_OK ? transfer.describe(code) : std::string(); };
  CURLcode code = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = installation_setting(InstallationSetting::CaFile);
  if (code == CURLE_OK && !ca_file.empty()) code = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // Proxies: libcurl reads https_proxy, all_proxy and no_proxy from the environment itself.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  return failed(code);
}

}  // namespace qm::https
