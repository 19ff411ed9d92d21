// The update check's reading of the service's reply, apart from the window.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "assets/server-api.h"

namespace qm {

inline constexpr std::string_view program_version = "V2.3.5.0";

// The version the service offers.
struct UpdateInfo {
  std::string version_name;
  std::string full_download_link;
  std::string process_download_link;  // carried along, not used
  std::string map_download_link;      // carried along, not used
  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateCheckResult {
  enum class Kind { Failed, UpToDate, Offered };
  Kind kind = Kind::Failed;
  UpdateInfo offer;  // Offered only
};

// The reply's members version_name, io_map, full_download_link, process_download_link and
// map_download_link must each be there and not empty (not null, "", 0, false, [] or {});
// then version_name's text, lower-cased, is compared with `own_version` lower-cased:
// equal is up to date, any other text is offered.
// Where an installer's detached signature is published: its address with ".sig" after
// the path (the query stays where it is). An error text for an address that does not parse.
std::expected<std::string, std::string> signature_url(std::string_view installer_url);

UpdateCheckResult read_update_reply(const JsonValue& payload, std::string_view own_version = program_version);

}  // namespace qm
