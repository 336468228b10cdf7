// Stored share credentials ("sc.bin" in the support folder) and the 16-byte
// machine identity that scrambles them. Records: u32 length L, then L
// scrambled bytes of "share\0user\0password\0". The scrambling only keeps the
// file from being read as text: the file's owner (root) and mode (0600)
// protect it. Texts handed out are freed with vp_ReleaseNetworkShareCredentials.
#pragma once

#include <cstdint>
#include <string>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

qx_result vp_GetStoredCredentialsFilePath(qx_char** path);
qx_result vp_GetStoredNetworkShareCredentialsCount(std::uint32_t* count);
qx_result vp_AcquireNetworkShareCredentials(std::uint32_t index, qx_char** share_path, qx_char** user_name,
                                            qx_char** password);
qx_result vp_StoreNetworkShareCredentials(const qx_char* share_path, const qx_char* user_name,
                                          const qx_char* password);
qx_result vp_DeleteStoredNetworkShareCredentials(std::uint32_t index);
qx_result vp_DeleteStoredNetworkShareCredentials(const qx_char* share_path);
// Every non-null text is overwritten with zeros, its NUL included, and freed.
void vp_ReleaseNetworkShareCredentials(qx_char* share_path, qx_char* user_name, qx_char* password);

qx_result vp_GetStoredCredentialsForShare(const qx_char* network_path, qx_char** user_name,
                                          qx_char** password);
// QX_CODE_YES with the first matching record's share path (when asked), or QX_CODE_NO.
qx_result vp_FindStoredCredentialsForServer(qx_char** share_path, const qx_char* server);
// Success QX_CODE_FOUND with the first record whose share path begins `path`, else QX_CODE_NOT_FOUND.
qx_result vp_FindStoredCredentialsForUNCPath(const qx_char* path, qx_char** user_name, qx_char** password);
qx_result vp_ApplyCredentialsChange(const qx_char* share_path, const qx_char* old_user_name,
                                    const qx_char* old_password, const qx_char* new_user_name,
                                    const qx_char* new_password);

// Yes when `network_path`'s server is `server` (same text, or both resolve to
// one IPv4 address); `server_address` caches the server's address (0 unknown).
qx_result NetworkPathMatchesServer(const qx_char* network_path, const qx_char* server,
                                   std::uint32_t* server_address);
// The stored share of the path's server, or the empty text; cached.
qx_result CredentialsCacheGetServerForUNCPath(const qx_char* share_path, std::string* stored_share);
void CredentialsCacheAddNewServer(const qx_char* share_path);
void CredentialsCacheDeleteServer(const qx_char* share_path);

// The machine identity: bytes 0-3 zero; the serial form from
// <root>/etc/machine-id, or the primary Ethernet address twice when the
// firmware option "VordaAltSerLogic" is present or the serial is unreadable.
void GetUnique(std::uint8_t unique[16]);

namespace talvek::service {
// The one-byte mask M: setting "StoredCredentialsMask", else the built-in value.
inline constexpr std::uint8_t kBuiltInCredentialsMask = 0x5C;
std::uint8_t credentials_mask();
// The scrambled body of one record (writing rule) and its reverse.
std::string scramble_credentials(std::string_view plain, std::uint8_t mask, const std::uint8_t unique[16]);
std::string unscramble_credentials(std::string_view body, std::uint8_t mask, const std::uint8_t unique[16]);
} // namespace talvek::service
