/*
 * Decides whether a uid counts as an administrator: uid 0 does at once, and another user does when
 * their group list contains the gid of a listed administrator group. The uid is turned into a name
 * and primary gid first, since getgrouplist needs both. The group names are then resolved to gids
 * and compared. A failed lookup of the user or of their group list answers no.
 */
#include "platform/admin_check.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace talvek {
namespace {

constexpr const char* kAdministratorGroups[] = {"sudo", "admin", "wheel"};

bool user_of(uid_t uid, std::string* name, gid_t* gid)
{
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer grows fourfold from 1024 bytes and the
        // lookup is repeated, up to 1 MiB.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr)
            return false;
        *name = entry.pw_name;
        *gid = entry.pw_gid;
        return true;
    }
}

bool group_id_of(const char* name, gid_t* gid)
{
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int error = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr)
            return false;
        *gid = entry.gr_gid;
        return true;
    }
}

} // namespace

bool uid_is_administrator(uid_t uid)
{
    if (uid == 0)
        return true;
    std::string name;
    gid_t primary = 0;
    if (!user_of(uid, &name, &primary))
        return false;
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // On failure getgrouplist stores the count it needs. A count no larger than the buffer
        // would repeat the same call forever, so it ends the search.
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (const char* admin : kAdministratorGroups) {
        gid_t gid = 0;
        if (!group_id_of(admin, &gid))
            continue;
        for (gid_t member : groups)
            if (member == gid)
                return true;
    }
    return false;
}

} // namespace talvek
