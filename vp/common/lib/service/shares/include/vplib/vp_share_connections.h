// Network shares the service mounts itself through the share-mount daemon,
// as the user at the console with the stored credentials, and the list of
// the connections it made.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

qx_result vp_InitNetworkShareConnectionsList();
// Forgets every connection without unmounting anything.
qx_result vp_UninitNetworkShareConnectionsList();

// Success with QX_CODE_NOT_FOUND when nobody is at the console (nothing is mounted
// then); QX_CODE_WRONG_CREDENTIALS when the server refuses the password; 0 for other mount errors.
qx_result vp_MakeConnectionToNetworkShare(const qx_char* share_url, const qx_char* user_name,
                                          const qx_char* password, bool hide);
qx_result vp_CancelConnectionToNetworkShare(const qx_char* share_url);
qx_result vp_CancelAllNetworkShareConnections();

qx_result vp_DoMakeConnectionToNetworkShare(const qx_char* share_url, const qx_char* user_name,
                                            const qx_char* password, bool hide);
qx_result vp_DoMakeConnectionToNetworkShareHelper(const qx_char* share_url, const qx_char* user_name,
                                                  const qx_char* password, std::uint8_t hide, bool as_root,
                                                  std::int16_t* volume_ref);
qx_result vp_DoCancelConnectionToNetworkShare(const qx_char* share_url);
// One exchange with the daemon: succeeds whenever a whole reply arrived and
// hands back its status (and the volume reference when the status is 0).
qx_result vp_ConnectToNetworkShareHelperTool(const qx_char* share_url, const qx_char* user_name,
                                             const qx_char* password, std::int32_t uid, std::int32_t gid,
                                             std::int32_t hide, std::int16_t* volume_ref,
                                             std::int32_t* status);

// Hides or shows a share by mounting it again with the daemon's hide flag.
// Fails with QX_CODE_NOT_FOUND, leaving the share mounted, when nobody is at the console or
// no credentials are stored for it.
qx_result vplib_hide_show_network_share(const qx_char* mount_path, int hide);

namespace talvek::service {
// The user active on seat0 (run/systemd/seats/seat0 under the root prefix);
// QX_CODE_NOT_FOUND when there is none.
qx_result console_user(std::int32_t* uid, std::int32_t* gid);
// Whether the connections list holds `share_url` (exact text).
bool connection_is_listed(const char* share_url);
} // namespace talvek::service
