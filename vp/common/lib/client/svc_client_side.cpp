// The functions of the client API that run in the calling program: the
// server of a network path, the stored share credentials (read and written
// by the caller itself) and folder statistics.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_stored_credentials.h"

using namespace talvek::vplib::client;

namespace {

constexpr const char* kShareConv = "Unable to convert the share path from wxString to qx_char *";

// The server of `path` into `server`, logging as `fn`.
bool extract_server(const char* fn, const wxString& path, Owned& server)
{
    Text t(true);
    if (!t.from(path)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, kShareConv);
        return false;
    }
    const qx_result r = vp_ExtractServerFromNetworkPath(&server.p, t.get());
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                      "Unable to extract server name for network path %_s Result is %_r (%_z)", t.get(), &r,
                      &r);
        return false;
    }
    return true;
}

// A text the credentials code handed out: wiped and freed on leaving.
struct Secrets {
    qx_char* share = nullptr;
    qx_char* user = nullptr;
    qx_char* password = nullptr;
    ~Secrets() { vp_ReleaseNetworkShareCredentials(share, user, password); }
};

} // namespace

bool VP::svc_ExtractServerFromNetworkPath(const wxString& path, wxString& server)
{
    Owned s;
    if (!extract_server("svc_ExtractServerFromNetworkPath", path, s))
        return false;
    return VP::ConvertStringFrom_qx_char_To_wxString(s.p, server);
}

bool VP::svc_AlreadyStoredCredentialsForNetworkPath(const wxString& path, bool& stored)
{
    const char* fn = "svc_AlreadyStoredCredentialsForNetworkPath";
    Owned server;
    if (!extract_server(fn, path, server))
        return false;
    const qx_result r = vp_FindStoredCredentialsForServer(nullptr, server.p);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(
            QX_LOG_ERROR, fn,
            "Unable to find out if there are already stored credentials for server %_s Result is %_r (%_z)",
            server.p, &r, &r);
        return false;
    }
    stored = qx_is_code(r, QX_CODE_YES);
    return true;
}

bool VP::svc_GetAllNetworkShareCredentials(std::map<wxString, std::pair<wxString, wxString>>& credentials)
{
    const char* fn = "svc_GetAllNetworkShareCredentials";
    // The caller's old passwords go wiped, not just freed.
    for (auto& entry : credentials)
        VP::WipeString(entry.second.second);
    credentials.clear();
    std::uint32_t count = 0;
    qx_result r = vp_GetStoredNetworkShareCredentialsCount(&count);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the number of stored credentials Result is %_r (%_z)",
                      &r, &r);
        return false;
    }
    bool ok = true;
    // From the last record down: the one stored last wins, and deleting a
    // damaged record does not move those still to be visited.
    for (std::uint32_t index = count; index-- > 0;) {
        Secrets s;
        r = vp_AcquireNetworkShareCredentials(index, &s.share, &s.user, &s.password);
        if (qx_failed(r)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to acquire the stored credentials at index %u Result is %_r (%_z)", index,
                          &r, &r);
            if (qx_is_code(r, QX_CODE_CORRUPTED)) {
                const qx_result d = vp_DeleteStoredNetworkShareCredentials(index);
                if (qx_failed(d))
                    VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                                  "Unable to delete corrupted credentials at index %u Result is %_r (%_z)",
                                  index, &d, &d);
            }
            ok = false;
            continue;
        }
        wxString share;
        VP::ConvertStringFrom_qx_char_To_wxString(s.share, share);
        // An older record of a share already read is never converted.
        const auto [entry, added] = credentials.try_emplace(share);
        if (!added)
            continue;
        // Converted in place: every wxString copy would be one more copy
        // of the password to wipe.
        VP::ConvertStringFrom_qx_char_To_wxString(s.user, entry->second.first);
        VP::ConvertSecretFrom_qx_char_To_wxString(s.password, entry->second.second);
    }
    return ok;
}

bool VP::svc_StoreNetworkShareCredentials(const wxString& share, const wxString& user,
                                          const wxString& password)
{
    const char* fn = "svc_StoreNetworkShareCredentials";
    Text s(true);
    Text u(true);
    Text p(true);
    if (!s.from(share)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, kShareConv);
        return false;
    }
    if (!u.from(user)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the user name from wxString to qx_char *");
        return false;
    }
    if (!p.from(password)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the password from wxString to qx_char *");
        return false;
    }
    // One record per share: the service's lookup takes the first record, so
    // an older record would keep an outdated password in use.
    std::uint32_t count = 0;
    if (qx_succeeded(vp_GetStoredNetworkShareCredentialsCount(&count)) && count > 0)
        vp_DeleteStoredNetworkShareCredentials(s.get());
    const qx_result r = vp_StoreNetworkShareCredentials(s.get(), u.get(), p.get());
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to store the credentials for share %_s Result is %_r (%_z)",
                      s.get(), &r, &r);
        return false;
    }
    return true;
}

bool VP::svc_DeleteNetworkShareCredentialsFromStore(const wxString& share)
{
    const char* fn = "svc_DeleteNetworkShareCredentialsFromStore";
    Text s(true);
    if (!s.from(share)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, kShareConv);
        return false;
    }
    const qx_result r = vp_DeleteStoredNetworkShareCredentials(s.get());
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                      "Unable to delete the credentials for share %_s from the file Result is %_r (%_z)",
                      s.get(), &r, &r);
        return false;
    }
    return true;
}

namespace {
// The caller's progress function, for the trampoline below (one walk per
// thread at a time).
thread_local void (*t_progress)(unsigned long long, unsigned long long, unsigned long long,
                                wxThread*) = nullptr;
void progress_trampoline(qx_ui64 files, qx_ui64 folders, qx_ui64 bytes, wxThread* thread)
{
    if (t_progress != nullptr)
        t_progress(files, folders, bytes, thread);
}
} // namespace

bool VP::svc_GetFolderStats(const wxString& folder, unsigned long long* files, unsigned long long* folders,
                            unsigned long long* bytes, wxThread* thread,
                            void (*progress)(unsigned long long files, unsigned long long folders,
                                             unsigned long long bytes, wxThread* thread))
{
    qx_ui64 f = 0;
    qx_ui64 d = 0;
    qx_ui64 b = 0;
    auto* const saved = t_progress;
    t_progress = progress;
    const bool ok = VP::GetFolderStats(folder, files != nullptr ? &f : nullptr,
                                       folders != nullptr ? &d : nullptr, bytes != nullptr ? &b : nullptr,
                                       thread, progress != nullptr ? &progress_trampoline : nullptr);
    t_progress = saved;
    if (files != nullptr)
        *files = f;
    if (folders != nullptr)
        *folders = d;
    if (bytes != nullptr)
        *bytes = b;
    if (!ok)
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetFolderStats", "Unable to get stats for folder %s",
                      VP::DisplayTextOfPath(folder).c_str());
    return ok;
}
