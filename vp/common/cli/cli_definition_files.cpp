// import and export of pool definition files.
#include "cli_definition_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <wx/filename.h>

#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_definition_identity.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_name.h"

namespace VP_CLI {

namespace {

// What lstat finds at `path`: nothing, a folder (not a link) or another item.
enum class Item { None, Folder, Other };
Item ItemAt(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return Item::None;
    return S_ISDIR(st.st_mode) ? Item::Folder : Item::Other;
}

// Why `path` (links followed) cannot be imported, or null for a regular file.
const char* NotAFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "Specified file does not exist";
    return S_ISREG(st.st_mode) ? nullptr : "Specified path is not a regular file";
}

// Why the definition's pool name cannot be a new pool's (its mount folder
// cannot hold it), or null; a file that cannot be read is the service's to judge.
const char* UnfitPoolName(const std::string& path)
{
    QXGUID guid{};
    qx_char* raw = nullptr;
    if (qx_failed(vpd_ReadPoolIdentityFromVPD(path.c_str(), &guid, &raw)))
        return nullptr;
    const qx_memory_ptr<qx_char> name(raw);
    const VP::PoolNameFault fault = VP::PoolNameFaultOf(name.get());
    return fault == VP::PoolNameFault::TooLong ? VP::PoolNameFaultText(fault) : nullptr;
}

constexpr Reason kConflicts[] = {
    {QX_CODE_INVALID_DEFINITION, "The file is not a valid pool definition"},
    {QX_CODE_ALREADY_POOLED, "The pool contains volumes which are already members of another pool"},
    {QX_CODE_POOL_NAME_EXISTS, "Another pool with the same name already exists"},
    {QX_CODE_POOL_GUID_EXISTS, "Another pool with the same GUID already exists"},
};

// Copies whole or not at all (a temporary beside the target, named only when
// synced); `replace` says whether an existing target is replaced.
bool CopyWhole(const std::string& source, const std::string& target, bool replace)
{
    return qx_succeeded(VP::OSXCopyFile(
        source.c_str(), target.c_str(),
        replace ? VP::CopyFileFlags{VP::COPY_FILE_OVERWRITE} : VP::CopyFileFlags{0}, nullptr, nullptr));
}

} // namespace

bool ImportPool(const wxString& path)
{
    wxFileName file(path);
    // Against the working folder's own bytes: wx's look-up would lose a
    // folder name that is not UTF-8.
    std::unique_ptr<char, decltype(&std::free)> cwd(file.IsAbsolute() ? nullptr : ::getcwd(nullptr, 0),
                                                    &std::free);
    if (!file.IsAbsolute() && (cwd == nullptr || !file.MakeAbsolute(VP::PathFromBytes(cwd.get())))) {
        Print(stderr, "Cannot import pool %s\n- Error normalizing the specified relative path\n",
              shown(path).c_str());
        return false;
    }
    const wxString absolute = file.GetFullPath();
    const std::string source = VP::BytesFromPath(absolute), seen = shown(absolute);
    if (const char* why = NotAFile(source)) {
        Print(stderr, "Cannot import pool %s\n- %s\n", seen.c_str(), why);
        return false;
    }
    if (const char* why = UnfitPoolName(source)) {
        Print(stderr, "Cannot import pool %s\n- %s\n", seen.c_str(), why);
        return false;
    }
    unsigned verdict = qx_success();
    void* same_name = nullptr;
    void* same_guid = nullptr;
    wxString stored;
    if (!VP::svc_TestVPDForConflicts(absolute, verdict, &same_name, &same_guid, stored)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if file %s is a valid pool definition",
                seen.c_str());
        Print(stderr, "Error importing pool %s\n- %s\n", seen.c_str(),
              CallFailure("Unable to check pool definition for conflicts with existing pools"));
        return false;
    }
    // A name clash is the one reported when the GUID clashes too.
    if (same_guid != nullptr)
        verdict = qx_error(QX_CODE_POOL_GUID_EXISTS);
    if (same_name != nullptr)
        verdict = qx_error(QX_CODE_POOL_NAME_EXISTS);
    if (qx_failed(verdict)) {
        Print(stderr, "Cannot import pool %s\n- %s\n", seen.c_str(),
              ReasonFor(kConflicts, verdict,
                        "Pool definition is either invalid or conflicts with existing pools"));
        return false;
    }
    const std::string destination = VP::BytesFromPath(stored), destination_seen = shown(stored);
    if (ItemAt(destination) != Item::None) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Pool destination %s already exists",
                destination_seen.c_str());
        Print(stderr, "Cannot import pool %s\n- Destination file %s already exists\n", seen.c_str(),
              destination_seen.c_str());
        return false;
    }
    // Never replaces a definition that appeared meanwhile, and the store
    // never holds a cut one (the service loads every ".vpd" it finds).
    if (!CopyWhole(source, destination, false)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to copy %s to %s", seen.c_str(),
                destination_seen.c_str());
        Print(stderr, "Cannot import pool %s\n- Copying the pool definition to %s failed\n", seen.c_str(),
              destination_seen.c_str());
        return false;
    }
    BeginChanges();
    if (!VP::svc_ImportVPD(stored)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to import pool definition %s",
                destination_seen.c_str());
        // Left in the store it would block a retry and load at the next start.
        ::unlink(destination.c_str());
        Print(stderr, "Cannot import pool %s\n- %s\n", seen.c_str(), CallFailure("Import stage failed"));
        return false;
    }
    Print(stdout, "Pool definition %s imported successfully.\n", shown(path).c_str());
    RefreshUI();
    return true;
}

bool ExportPool(const wxString& name, const wxString& target)
{
    const std::string pool_name = utf8(name), to = VP::BytesFromPath(target), to_seen = shown(target);
    void* pool = nullptr;
    unsigned result = 0;
    if (!FindPoolByName(name, pool, result)) {
        Print(stderr, "Cannot export pool %s\n- %s\n", pool_name.c_str(),
              qx_is_code(result, QX_CODE_NOT_FOUND)     ? "No pool with such name exists"
              : qx_is_code(result, QX_CODE_REMOTE_DOWN) ? kServiceNotRunning
                                                        : "Error finding a pool with such name");
        return false;
    }
    wxString definition;
    if (!VP::svc_GetVPDPathForPool(pool, definition)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the VPD path for pool %s(%p)",
                pool_name.c_str(), pool);
        Print(stderr, "Cannot export pool %s\n- %s\n", pool_name.c_str(),
              CallFailure("Error getting the pool definition path"));
        return false;
    }
    const Item existing = ItemAt(to);
    if (existing == Item::Folder) {
        Print(stderr, "Cannot export pool %s to %s\n- Specified destination is a directory\n",
              pool_name.c_str(), to_seen.c_str());
        return false;
    }
    if (existing == Item::Other) {
        wxFileName backup(target);
        backup.SetName(backup.GetName() + "_backup");
        if (!CopyWhole(to, VP::BytesFromPath(backup.GetFullPath()), true)) {
            Print(stderr, "Cannot export pool %s to %s\n- Error backing up the destination to %s\n",
                  pool_name.c_str(), to_seen.c_str(), shown(backup.GetFullPath()).c_str());
            return false;
        }
    }
    // The old target stays whole until the new copy is complete.
    if (!CopyWhole(VP::BytesFromPath(definition), to, true)) {
        Print(
            stderr,
            "Cannot export pool %s to %s\n- Error copying the pool definition to the specified destination\n",
            pool_name.c_str(), to_seen.c_str());
        return false;
    }
    Print(stdout, "Pool %s exported successfully to %s.\n", pool_name.c_str(), to_seen.c_str());
    RefreshUI();
    return true;
}

} // namespace VP_CLI
