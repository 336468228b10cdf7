// Telling the service manager a process serves: "READY=1" on the datagram
// socket named by NOTIFY_SOCKET (a path, or "@name" in the abstract space).
#pragma once

namespace talvek {

// Does nothing when NOTIFY_SOCKET is unset or empty; answers whether the
// message was sent.
bool notify_service_ready();

} // namespace talvek
