// Opening a web address in the user's default browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm::platform {

// Starts the desktop's opener for the address (never through a shell: the address is
// one argument) and returns without waiting for it. Fails when the opener cannot be
// started; what the opener does afterwards is not reported.
std::expected<void, std::string> open_with_system(std::string_view address);

}  // namespace qm::platform
