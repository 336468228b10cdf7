// Look-ups in the stored credentials by share, server and path prefix, and
// the cache from a member's share path to the stored share of its server.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "stored_credentials_internal.h"
#include "vplib/vp_network_paths.h"

using namespace talvek::service;

namespace {

// Made before any thread runs: RPC may use the cache before the polling thread starts.
std::mutex g_cache_mutex;
// Maps a share path that was looked up to the stored share of the same server; an empty value
// records that none was found. Built on first use. The callers hold g_cache_mutex for as long as
// they use the returned reference.
std::map<std::string, std::string>& cache()
{
    static std::map<std::string, std::string> entries;
    return entries;
}

// Holds copies of one stored entry, so the strings acquired for it can be released at once and the
// record used after that.
struct Record {
    Secret share, user, password;
};

// Record `index`, or a failure (logged by the caller).
qx_result read_record(std::uint32_t index, Record* record)
{
    qx_char *share = nullptr, *user = nullptr, *password = nullptr;
    const qx_result r = vp_AcquireNetworkShareCredentials(index, &share, &user, &password);
    if (qx_failed(r))
        return r;
    record->share.text = share;
    record->user.text = user;
    record->password.text = password;
    // Reached just after a successful acquire; the three texts have been copied by now.
    vp_ReleaseNetworkShareCredentials(share, user, password);
    return r;
}

// The returned text means something only when `*r` is a success; on failure it is empty.
std::string server_of(const char* path, qx_result* r)
{
    qx_char* raw = nullptr;
    *r = vp_ExtractServerFromNetworkPath(&raw, path);
    if (qx_failed(*r))
        return {};
    std::string server(raw);
    qx_memory_deallocate(raw);
    return server;
}

// Hands out both texts or neither. Callers set both outputs to null first, so when the user name
// already fails, the password released below is that null and not a stray pointer.
qx_result give_pair(const Record& record, qx_char** user_name, qx_char** password)
{
    qx_result r = hand_out_text(user_name, record.user.text);
    if (qx_succeeded(r))
        r = hand_out_text(password, record.password.text);
    if (qx_failed(r)) {
        vp_ReleaseNetworkShareCredentials(nullptr, *user_name, *password);
        *user_name = *password = nullptr;
    }
    return r;
}

} // namespace

// Gives YES, NO or a failure, so callers must check for success as well as for the code.
// `server_address` is a memo kept by the caller: start it at 0, and pass the same variable for
// each comparison with the same server, so that once resolved its address is reused.
qx_result NetworkPathMatchesServer(const qx_char* network_path, const qx_char* server,
                                   std::uint32_t* server_address)
{
    if (network_path == nullptr || server == nullptr || server_address == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_result r;
    const std::string path_server = server_of(network_path, &r);
    if (qx_failed(r))
        return r;
    if (path_server == server)
        return qx_success(QX_CODE_YES);
    // Two different names without a dot count as different servers with no address look-up: "nas"
    // and "office" give NO at once. If either has a dot, as in "nas" and "nas.local", the
    // addresses decide.
    if (path_server.find('.') == std::string::npos && std::strchr(server, '.') == nullptr)
        return qx_success(QX_CODE_NO);
    // Zero stands for not yet resolved, so a failed resolution is tried again on the next
    // comparison.
    if (*server_address == 0 && qx_failed(vp_GetIPofServer(server, server_address)))
        return qx_error(QX_CODE_GENERIC);
    std::uint32_t path_address = 0;
    if (qx_failed(vp_GetIPofServer(path_server.c_str(), &path_address)))
        return qx_error(QX_CODE_GENERIC);
    return qx_success(path_address == *server_address ? QX_CODE_YES : QX_CODE_NO);
}

qx_result vp_GetStoredCredentialsForShare(const qx_char* network_path, qx_char** user_name,
                                          qx_char** password)
{
    if (network_path == nullptr || user_name == nullptr || password == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *user_name = *password = nullptr;
    qx_result r;
    const std::string server = server_of(network_path, &r);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Failed to extract server from '%s'. Result is %_r (%_z)",
               network_path, &r, &r);
        return r;
    }
    std::uint32_t count = 0;
    r = vp_GetStoredNetworkShareCredentialsCount(&count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the stored credentials count Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::uint32_t address = 0;
    // The answer when nothing is stored at all and the loop never runs.
    qx_result last = qx_error(QX_CODE_NOT_FOUND);
    for (std::uint32_t i = 0; i < count; ++i) {
        Record record;
        r = read_record(i, &record);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to acquire the credentials at index %u Result is %_r (%_z)", i, &r, &r);
            last = r;
            // An unreadable entry does not end the search; a later one may still match.
            continue;
        }
        r = NetworkPathMatchesServer(record.share.text.c_str(), server.c_str(), &address);
        if (qx_is_code(r, QX_CODE_YES) && qx_succeeded(r))
            return give_pair(record, user_name, password);
        // Each entry that does not match overwrites `last`, so without a match the result
        // describes the final entry: an unreadable first entry followed by a plain mismatch gives
        // QX_CODE_NOT_FOUND.
        last = qx_failed(r) ? r : qx_error(QX_CODE_NOT_FOUND);
    }
    return last;
}

// Finding nothing is a success with QX_CODE_NO, so callers must look at the code. `share_path` may
// be null when just the yes or no matters. Entries that cannot be read or compared are passed over
// and do not show in the result.
qx_result vp_FindStoredCredentialsForServer(qx_char** share_path, const qx_char* server)
{
    if (share_path != nullptr)
        *share_path = nullptr;
    if (server == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint32_t count = 0;
    qx_result r = vp_GetStoredNetworkShareCredentialsCount(&count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the stored credentials count Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::uint32_t address = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Record record;
        r = read_record(i, &record);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to acquire the credentials at index %u Result is %_r (%_z)", i, &r, &r);
            continue;
        }
        r = NetworkPathMatchesServer(record.share.text.c_str(), server, &address);
        if (qx_succeeded(r) && qx_is_code(r, QX_CODE_YES)) {
            if (share_path != nullptr) {
                r = hand_out_text(share_path, record.share.text);
                if (qx_failed(r))
                    return r;
            }
            return qx_success(QX_CODE_YES);
        }
    }
    return qx_success(QX_CODE_NO);
}

// Returns the first entry, in stored order, whose share text begins `path`. No match is a success
// with QX_CODE_NOT_FOUND. Unlike the searches by server, it stops with a failure at the first
// unreadable entry.
qx_result vp_FindStoredCredentialsForUNCPath(const qx_char* path, qx_char** user_name, qx_char** password)
{
    if (path == nullptr || user_name == nullptr || password == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *user_name = *password = nullptr;
    std::uint32_t count = 0;
    qx_result r = vp_GetStoredNetworkShareCredentialsCount(&count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of stored credentials Result is %_r (%_z)", &r, &r);
        return r;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Record record;
        r = read_record(i, &record);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the credentials at index %u Result is %_r (%_z)", i, &r, &r);
            return r;
        }
        if (std::strncmp(record.share.text.c_str(), path, record.share.text.size()) == 0) {
            r = give_pair(record, user_name, password);
            return qx_failed(r) ? r : qx_success(QX_CODE_FOUND);
        }
    }
    return qx_success(QX_CODE_NOT_FOUND);
}

qx_result CredentialsCacheGetServerForUNCPath(const qx_char* share_path, std::string* stored_share)
{
    if (share_path == nullptr || stored_share == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Held through the whole search on a miss, which may include resolving server names, so other
    // users of the cache wait that long.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    const auto found = cache().find(share_path);
    if (found != cache().end()) {
        *stored_share = found->second;
        return qx_success();
    }
    qx_result r;
    const std::string server = server_of(share_path, &r);
    if (qx_failed(r))
        return r;
    qx_char* stored = nullptr;
    r = vp_FindStoredCredentialsForServer(&stored, server.c_str());
    std::string value;
    if (qx_succeeded(r) && qx_is_code(r, QX_CODE_YES) && stored != nullptr)
        value = stored;
    qx_memory_deallocate(stored);
    // A search that found nothing or failed is remembered too, as an empty value, and the caller
    // still gets success. The entry stays until CredentialsCacheAddNewServer gives it a share. A
    // path whose server cannot be extracted returns earlier and is not cached.
    cache()[share_path] = value;
    *stored_share = value;
    return qx_success();
}

void CredentialsCacheAddNewServer(const qx_char* share_path)
{
    if (share_path == nullptr)
        return;
    qx_result r;
    const std::string server = server_of(share_path, &r);
    if (qx_failed(r))
        return;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    std::uint32_t address = 0;
    // Goes by the server of each key, not by the old value, so entries remembered as having no
    // stored share are filled in as well. Paths never looked up are not added; they are searched
    // for when first needed.
    for (auto& [path, value] : cache()) {
        const qx_result m = NetworkPathMatchesServer(path.c_str(), server.c_str(), &address);
        if (qx_succeeded(m) && qx_is_code(m, QX_CODE_YES))
            value = share_path;
    }
}

void CredentialsCacheDeleteServer(const qx_char* share_path)
{
    if (share_path == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    std::erase_if(cache(), [&](const auto& entry) { return entry.second == share_path; });
}

qx_result vp_ApplyCredentialsChange(const qx_char* share_path, const qx_char* old_user_name, const qx_char*,
                                    const qx_char*, const qx_char*)
{
    // An empty old user name marks credentials that are new for this share, and just then is the
    // cache updated. With a null argument or an earlier user name nothing changes, and the call
    // succeeds all the same.
    if (share_path != nullptr && old_user_name != nullptr && old_user_name[0] == '\0')
        CredentialsCacheAddNewServer(share_path);
    return qx_success();
}
