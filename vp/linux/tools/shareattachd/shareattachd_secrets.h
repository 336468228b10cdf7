// What a connection process must not leave behind: the request (it holds the
// password) and the credentials file handed to the mount program. Both are
// wiped on every way out, the alarm's included.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/share_mount_protocol.h"

namespace shareattachd {

// The one request buffer of the process.
std::array<std::uint8_t, talvek::tools::kShareMountRequestSize>& request_buffer();

// Writes "username=..." and "password=..." to a new 0600 file in the run
// folder; its path, or an empty text with errno set.
std::string write_credentials_file(std::string_view user, std::string_view password);

// Overwrites the credentials file with zeros and removes it (no-op when none).
void wipe_credentials_file();

// Both of the above and the request buffer; safe inside a signal handler.
void wipe_secrets();

// Ends the process at the alarm with the secrets wiped first.
void arm_alarm(unsigned seconds);

} // namespace shareattachd
