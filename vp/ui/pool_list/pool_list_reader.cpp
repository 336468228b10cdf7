// The pool list's rows as the service gives them.
#include "private/pool_list_reader.h"

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui/shell/item_helpers.h"

namespace VP_UI {
namespace {

// Turns the service's pools and members into rows for the list. ReadPoolRows walks the loaded
// pools and has ReadPoolRow fill each row, which in turn calls ReadMemberRows for the members in
// priority order. A member whose values cannot be read still gets a row with substitutes, and its
// warning passes up to the pool. A failed pool query mostly ends the reading with false, and the
// caller's containers may then hold part of the result. The size texts fill columns 1 to 3,
// between the name in 0 and the status in 4.
void fill_size_columns(PoolListRow& row, unsigned long long total, unsigned long long used)
{
    const auto texts = SizeColumnTexts(total, used);
    for (std::size_t k = 0; k < texts.size(); ++k)
        row.texts[k + 1] = texts[k];
}

PoolListRow read_member_row(void* pool, void* member)
{
    PoolListRow row;
    row.handle = member;
    row.kind = PoolListKind::Member;
    unsigned long long total = 0;
    unsigned long long used = 0;
    // Starts at 0 so that a failed call which still reported a status can be told from one that
    // reported none.
    unsigned status = 0;
    if (!VP::svc_GetVolumeStats(member, &total, &used, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get stats for volume %p", member);
        // A total of 0 makes SizeColumnTexts show N/A, so values from a failed call are not
        // displayed.
        total = 0;
        used = 0;
        // No status came back either: the member is in error.
        if (status == 0)
            status = VP_MEMBER_IDENTITY_MISSING;
    }
    bool known = true;
    row.texts[4] = MemberStatusText(status, &known);
    if (!known)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unexpected status %u of member %p", status, member);
    fill_size_columns(row, total, used);
    wxString name;
    // Only an online member is asked for its actual name; for the others the service can offer no
    // more than a suggested one.
    if (status == VP_MEMBER_ONLINE) {
        if (!VP::svc_GetVolumeName(member, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the name of a volume in pool %p", pool);
            name = "<Undetermined name>";
        }
    } else if (!VP::svc_GetVolumeSuggestedName(member, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the suggested name of a volume in pool %p",
               pool);
        name = "<Undetermined name>";
    }
    row.texts[0] = name;
    row.warning = status != VP_MEMBER_ONLINE;
    return row;
}

void log_failed_member_walk(void*, void* pool)
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate through the volumes in pool %p", pool);
}

} // namespace

// Appends to members without clearing it. poolWarning is only ever raised, so a warning the caller
// set for ambiguities survives when all members are online.
bool ReadMemberRows(void* pool, std::vector<PoolListRow>& members, bool& poolWarning)
{
    std::vector<void*> byPriority;
    if (!GetMembersByPriority(pool, byPriority, log_failed_member_walk))
        return false;
    for (void* member : byPriority) {
        members.push_back(read_member_row(pool, member));
        poolWarning = poolWarning || members.back().warning;
    }
    return true;
}

// A false result does not mean an empty row. If the name or ambiguity status fails, row.handle is
// still null; after a later failure the handle is set and the row holds what was read so far.
bool ReadPoolRow(void* pool, PoolListRow& row, wxString& name)
{
    row = PoolListRow{};
    if (!VP::svc_GetPoolName(pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the added pool");
        return false;
    }
    unsigned ambiguity = 0;
    wxString report;
    if (!VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, ambiguity, report)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the ambiguity check status of the pool");
        return false;
    }
    // From here on the row exists, with what could be read.
    row.handle = pool;
    row.kind = PoolListKind::Pool;
    row.texts[0] = PoolNameText(name, ambiguity);
    row.warning = ambiguity == VP_AMBIGUITY_CHECK_FOUND || ambiguity == VP_AMBIGUITY_CHECK_FAILED;
    unsigned long long total = 0;
    unsigned long long used = 0;
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, &total, &used, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats of the added pool");
        return false;
    }
    unsigned busy = VP_POOL_NOT_BUSY;
    bool busyKnown = true;
    // Not knowing whether the pool is busy does not fail the row: with busyKnown false the status
    // text is plain "Mounted".
    if (status == VP_POOL_MOUNTED && !VP::svc_PoolBusyListQuery(pool, busy)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find out if pool %p is being optimized", pool);
        busyKnown = false;
    }
    fill_size_columns(row, total, used);
    row.texts[4] = PoolStatusText(status, busy, busyKnown);
    if (!ReadMemberRows(pool, row.members, row.warning)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to add the volumes in pool %p to the UI pool list",
               pool);
        return false;
    }
    return true;
}

bool ReadPoolRows(std::vector<PoolListRow>& pools)
{
    // The handle goes in as the current position and comes back as the next pool. Null starts the
    // walk, and null after a successful call ends it.
    void* pool = nullptr;
    for (;;) {
        if (!VP::svc_GetPool(&pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate through the loaded pools");
            return false;
        }
        if (pool == nullptr)
            return true;
        PoolListRow row;
        wxString name;
        const bool read = ReadPoolRow(pool, row, name);
        // One unreadable pool ends the whole walk. Rows inserted before it stay in pools, so the
        // caller must check the result before using them.
        if (!read) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to add the pool after item");
            return false;
        }
        // The texts are collected anew for each pool, because the insert below shifts the places
        // of the rows after it.
        std::vector<wxString> texts;
        texts.reserve(pools.size());
        for (const PoolListRow& existing : pools)
            texts.push_back(existing.texts[0]);
        const std::size_t place = SortedPlace(texts, name);
        pools.insert(pools.begin() + static_cast<std::ptrdiff_t>(place), std::move(row));
    }
}

} // namespace VP_UI
