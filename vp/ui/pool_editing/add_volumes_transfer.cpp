// OK's confirmation for volumes taken from other pools, and the pools that
// would lose every member.
#include <map>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui/controls/checked_list_ctrl.h"
#include "vpui/pool_editing/add_volumes_dialog.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

namespace {

// Counts the checked volumes by the pool that holds them and asks before OK may take them. A
// mounted pool whose number of members equals its number of checked volumes is named in a stronger
// question. A failed service call or a refusal gives false and leaves the caller's set of pools to
// dismount untouched. That set grows only after the stronger question is accepted.
const char* const kTransferCaption = "Pool Member Transfer Confirmation";

// The box after a failed read of a containing pool.
bool VolumeCheckError(wxWindow* parent)
{
    TalvekMessageBox(parent, "Volume check error", "Error checking selected volumes", wxOK | wxICON_ERROR);
    return false;
}

} // namespace

// One name gives "A", two give "A" and "B", three give "A", "B" and "C". An empty list gives an
// empty text.
wxString PoolNamesText(const std::vector<wxString>& names)
{
    wxString text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0)
            text += k + 1 == names.size() ? " and " : ", ";
        text += "\"" + names[k] + "\"";
    }
    return text;
}

bool AddVolumesDialog::AskForTakingMembersFromOtherPools()
{
    // Checked volumes per containing pool, in ascending handle order; pools
    // of other machines count under null.
    std::map<VP_POOL_HANDLE, unsigned> taken;
    for (unsigned row = 0; row < candidates_.size(); ++row) {
        const VolumeInfoAndProps& candidate = candidates_[row];
        const auto from = static_cast<VP_POOL_HANDLE>(candidate.ContainingPool.pool);
        // The pool's own members are checked too but are not being taken, so they are left out. A
        // new pool has a null handle and no members of its own, so there every pooled checked
        // volume counts.
        if (list_->IsChecked(row) && candidate.IsPooled && (pool_ == nullptr || from != pool_))
            ++taken[from];
    }
    std::vector<VP_POOL_HANDLE> emptied;
    std::vector<wxString> names;
    for (const auto& [pool, count] : taken) {
        // Without a handle the service cannot be asked about the pool. The entry still keeps the
        // map from being empty, so the general question below is asked.
        if (pool == nullptr)
            continue;
        unsigned status = 0;
        if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine the status of pool %p", pool);
            return VolumeCheckError(this);
        }
        // A pool that is not mounted has nothing to dismount, so losing all its members needs no
        // special warning.
        if (status != VP_POOL_MOUNTED)
            continue;
        unsigned members = 0;
        if (!VP::svc_GetNumberOfMembersInPool(pool, members)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the number of members in affected pool %p",
                   pool);
            return VolumeCheckError(this);
        }
        // With three members and three checked volumes the pool is emptied; with two checked it
        // keeps one member and is skipped.
        if (members != count)
            continue;
        wxString name;
        if (!VP::svc_GetPoolName(pool, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of about ot be unmounted pool %p",
                   pool);
            return VolumeCheckError(this);
        }
        emptied.push_back(pool);
        names.push_back(name);
    }
    if (emptied.empty()) {
        // No volume leaves another pool, so OK goes on without a question.
        if (taken.empty())
            return true;
        return TalvekMessageBox(
                   this, kTransferCaption,
                   "Some of the volumes you are trying to add to the pool already participate in "
                   "other pool(s). Removing a volume from its pool may lead to unexpected "
                   "results.\n\nAre you sure you want to continue?",
                   wxYES_NO | wxICON_QUESTION) == wxID_OK;
    }
    // When at least one pool is emptied this is the sole question, even if other pools lose only
    // some of their members.
    const bool one = emptied.size() == 1;
    const wxString question = wxString::Format("You are about to remove all members from %s %s. The %s will "
                                               "be dismounted and programs working with %s "
                                               "will fail.\n\nAre you sure you want to continue?",
                                               one ? "pool" : "pools", PoolNamesText(names),
                                               one ? "pool" : "pools", one ? "it" : "them");
    if (TalvekMessageBox(this, kTransferCaption, question, wxYES_NO | wxICON_QUESTION) != wxID_OK)
        return false;
    // Adds to the marks left by earlier uses of the dialog; a pool already in the set stays there
    // once.
    poolsToUnmount_->insert(emptied.begin(), emptied.end());
    return true;
}

} // namespace VP_UI
