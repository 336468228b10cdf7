// The folder statistics dialog.
#include "private/folder_stats_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "platform/path_components.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_text_forms.h"
#include "vpui/explorer/explorer_items.h"
#include "vpui/explorer/operation_guard.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

// Lists the pool members that hold a copy of one folder and counts folders, files and bytes for
// each while the dialog is open. The constructor finds the copies, adds their rows and starts
// m_gathering, which reports changed members to MarkChanged; a one-shot timer then gathers those
// reports into one repaint. A setup failure is kept as text, and ShowFolderStats checks it before
// showing anything. The close button, the close event and Escape all end in CloseDialog, which
// stops the gathering before the window goes away.
wxDEFINE_EVENT(VP_UI::ExplorerDialogClosedEvent, wxCommandEvent);

namespace VP_UI {
namespace {

#define STATS_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)

// A row is repainted at most this often; the figures themselves add up
// with every report.
constexpr int kRepaintPeriodMs = 100;

int TextWidth(const wxString& text)
{
    return GetTextSize(text, nullptr).GetWidth();
}

wxString Number(std::uint64_t n)
{
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    return wxString::Format(wxS("%llu"), static_cast<unsigned long long>(n));
}

} // namespace

FolderStatsDialog::FolderStatsDialog(wxWindow* parent, void* pool, const wxString& folder)
    : wxDialog(parent, wxID_ANY, wxS("Folder Info")), m_pool(pool), m_folder(folder), m_repaint(this),
      m_gathering([this](void* member) { MarkChanged(member); })
{
    wxASSERT(pool != nullptr);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    wxString poolName;
    // A missing name is not a failure: a placeholder is shown and the statistics still run.
    if (!VP::svc_GetPoolName(pool, poolName))
        poolName = wxS("(error getting pool name)");
    sizer->AddSpacer(12);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxS("Pool: ") + poolName), 0, wxLEFT | wxRIGHT, 12);
    sizer->AddSpacer(12);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxS("Folder: ") + VP::DisplayFormOfPath(folder)), 0,
               wxLEFT | wxRIGHT, 12);
    sizer->AddSpacer(15);
    m_list = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_THEME);
    for (int column = 0; column < 4; ++column)
        m_list->InsertColumn(column, wxString::FromUTF8(aColumnLabels[column]), wxLIST_FORMAT_LEFT, -1);

    std::vector<std::pair<void*, std::string>> copies;
    // On failure the rest of the window is still built, because ShowFolderStats uses it as the
    // parent of its message and closes it the normal way.
    if (!InsertVolumesIntoList(copies))
        m_failure = wxS("Error listing pooled volumes");

    m_list->SetMinSize(
        wxSize(CalculateAppropriateListWidth(), std::max(m_list->GetBestSize().GetHeight(), 110)));
    sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
    sizer->AddSpacer(12);
    sizer->Add(new wxButton(this, wxID_CLOSE, wxString()), 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, 12);
    sizer->AddSpacer(12);
    SetSizerAndFit(sizer);
    CenterWindowOnScreen(this);
    // Comes after the fit because the name column is computed from the list's final client width.
    SetListColumnsWidth();

    Bind(wxEVT_BUTTON, &FolderStatsDialog::OnCloseButton, this, wxID_CLOSE);
    Bind(wxEVT_CLOSE_WINDOW, &FolderStatsDialog::OnCloseEvent, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { RepaintChangedRows(); });
    // Gathering starts after the timer handler is bound, and only with a complete listing, which
    // also set m_relative.
    if (m_failure.empty()) {
        for (auto& [member, root] : copies)
            m_gathering.Add(member, std::move(root), m_relative);
        if (!m_gathering.Start())
            m_failure = wxS("Error gathering folder statistics");
    }
    ConnectChildrenToKeyDownEvent(this, wxKeyEventHandler(FolderStatsDialog::OnKeyDown), this);
}

FolderStatsDialog::~FolderStatsDialog()
{
    // Covers a dialog destroyed without CloseDialog: the gathering's callback holds this pointer.
    // After a normal close this is the second Stop.
    m_gathering.Stop();
}

// Adds a row and an entry in copies for each member that has the folder. False means the listing
// is incomplete, though rows added before the failure remain; having no copy anywhere still
// returns true.
bool FolderStatsDialog::InsertVolumesIntoList(std::vector<std::pair<void*, std::string>>& copies)
{
    wxString mount;
    if (!VP::svc_GetPoolMountPoint(m_pool, mount)) {
        STATS_LOG(QX_LOG_ERROR, "Unable to get the mount point of pool %p", m_pool);
        return false;
    }
    std::vector<PoolMember> members;
    if (!GetPoolMembersInOrder(m_pool, members, [](void* last, void* pool) {
            STATS_LOG(QX_LOG_ERROR, "Unable to get the volume after %p from pool %p", last, pool);
        }))
        return false;
    // The part below the mount point is looked up under each member's own root. With the pool at
    // /mnt/pool and a member at /mnt/d1, /mnt/pool/a/b is looked for as /mnt/d1/a/b.
    if (!RelativeToMount(VP::BytesFromPath(mount), VP::BytesFromPath(m_folder), m_relative) ||
        talvek::has_dot_component(m_relative)) {
        STATS_LOG(QX_LOG_ERROR, "The folder %s is not in pool %p", VP::DisplayTextOfPath(m_folder).c_str(),
                  m_pool);
        return false;
    }
    // Members of equal priority keep the pool's order.
    std::stable_sort(members.begin(), members.end(), [](const PoolMember& a, const PoolMember& b) {
        // Priority decides first and place breaks ties: (1, 0) comes before (1, 5), and both
        // before (2, 0).
        return std::tie(a.priority, a.place) < std::tie(b.priority, b.place);
    });
    for (const PoolMember& member : members) {
        // A member without a mount point has no root to open, so it gets no row.
        if (member.mountPoint.empty())
            continue;
        const std::string root = VP::BytesFromPath(member.mountPoint);
        const int fd = VP::OpenFolderBeneath(root, m_relative);
        if (fd < 0) {
            // Missing, not a directory, a symbolic link or a crossing to another file system just
            // means no row for this member. Any other error, such as a denied permission, fails
            // the whole listing rather than leaving a member out unnoticed.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV)
                continue; // no copy the pool could reach
            STATS_LOG(QX_LOG_ERROR, "Unable to determine if the folder is on the current volume");
            return false;
        }
        ::close(fd);
        wxString name;
        if (!VP::svc_GetVolumeName(member.handle, name)) {
            STATS_LOG(QX_LOG_ERROR, "Unable to get volume's name");
            return false;
        }
        const long row = m_list->InsertItem(m_list->GetItemCount(), name);
        m_list->SetItem(row, 1, wxS("0"));
        m_list->SetItem(row, 2, wxS("0"));
        m_list->SetItem(row, 3, wxS("0 B"));
        // Repaints find a member's row by this index, so rows must not be sorted or removed while
        // the dialog is open.
        m_rows[member.handle] = static_cast<int>(row);
        copies.emplace_back(member.handle, root);
    }
    return true;
}

// Measures the names of all members, including those without a row. Errors are only logged, since
// they cost nothing but a narrower list.
int FolderStatsDialog::CalculateAppropriateListWidth()
{
    int widest = TextWidth(wxString::FromUTF8(aColumnLabels[0]));
    VP::PoolMembers members(m_pool);
    for (void* member : members) {
        wxString name;
        if (VP::svc_GetVolumeName(member, name))
            widest = std::max(widest, TextWidth(name));
        else
            STATS_LOG(QX_LOG_WARNING, "Unable to get the name of volume %p", member);
    }
    if (members.Failed())
        STATS_LOG(QX_LOG_WARNING, "Unable to get the volumes from the explored pool");
    // The sample figures reserve room for the size, files and folders columns.
    return TextWidth(wxS("9999 GB")) + TextWidth(wxS("9999999999")) + TextWidth(wxS("9999999")) + widest +
           14 * nStandardPlatformMargin + 4;
}

void FolderStatsDialog::SetListColumnsWidth()
{
    const int size = TextWidth(wxS("9999 GB")) + 24;
    const int files = TextWidth(wxS("99999999")) + 24;
    const int folders = TextWidth(wxS("9999999")) + 24;
    // The name column takes what the others leave, but never less than its heading. With a client
    // width of 500 and 227 for the others it gets 273; at 250 only 23 would remain, so the
    // heading's width plus 24 is used.
    const int name = std::max(m_list->GetClientSize().GetWidth() - (size + files + folders),
                              TextWidth(wxString::FromUTF8(aColumnLabels[0])) + 24);
    m_list->SetColumnWidth(3, size);
    m_list->SetColumnWidth(2, files);
    m_list->SetColumnWidth(1, folders);
    m_list->SetColumnWidth(0, name);
}

// Must run on the GUI thread, as it starts a wxTimer and changes m_changed without a lock.
void FolderStatsDialog::MarkChanged(void* member)
{
    m_changed.insert(member);
    // A running timer is left alone, because restarting it on each report would keep putting the
    // repaint off. Reports at 0, 30 and 90 ms share the repaint at 100 ms.
    if (!m_repaint.IsRunning())
        m_repaint.StartOnce(kRepaintPeriodMs);
}

void FolderStatsDialog::RepaintChangedRows()
{
    for (void* member : m_changed) {
        const auto row = m_rows.find(member);
        if (row == m_rows.end())
            continue;
        // Counts are read at repaint time, so a member that reported many times is drawn once with
        // its latest figures.
        const FolderCounts counts = m_gathering.CountsOf(member);
        m_list->SetItem(row->second, 1, Number(counts.folders));
        m_list->SetItem(row->second, 2, Number(counts.files));
        m_list->SetItem(row->second, 3, VP::GetSpecConformantHumanReadableSize(counts.bytes));
        m_list->RefreshItem(row->second);
    }
    m_changed.clear();
}

void FolderStatsDialog::CloseDialog()
{
    // The parent's handler runs inside this method and may lead back here; the flag makes a second
    // call do nothing.
    if (m_closing)
        return;
    m_closing = true;
    m_gathering.Stop();
    m_repaint.Stop();
    if (wxWindow* parent = GetParent()) {
        wxCommandEvent closed(ExplorerDialogClosedEvent, 0);
        // ProcessEvent runs the parent's handler at once, while the dialog still exists.
        parent->GetEventHandler()->ProcessEvent(closed);
    }
    // A modal dialog only ends its loop and leaves deletion to whoever ran it. A modeless one
    // deletes itself, and Destroy defers that until pending events are handled.
    if (IsModal()) {
        EndModal(wxID_CLOSE);
        return;
    }
    Hide();
    Destroy();
}

void FolderStatsDialog::OnCloseButton(wxCommandEvent&)
{
    CloseDialog();
}

// The event is not skipped, so the default handling that simulates a Cancel click does not run.
void FolderStatsDialog::OnCloseEvent(wxCloseEvent&)
{
    CloseDialog();
}

void FolderStatsDialog::OnKeyDown(wxKeyEvent& event)
{
    // Every other key is taken without effect.
    if (event.GetKeyCode() == WXK_ESCAPE)
        CloseDialog();
}

// The returned dialog deletes itself on closing, so the caller must drop the pointer when
// ExplorerDialogClosedEvent arrives. On failure the result is null, but the parent still receives
// that event.
FolderStatsDialog* ShowFolderStats(wxWindow* parent, void* pool, const wxString& folder)
{
    auto* dialog = new FolderStatsDialog(parent, pool, folder);
    if (!dialog->Failure().empty()) {
        // The message comes before the close because it reads its text from the dialog and uses it
        // as parent.
        ShowMessageBoxAddingDialogAsChildToParent(dialog->Failure(), wxS("Error"), wxOK, dialog);
        dialog->CloseDialog();
        return nullptr;
    }
    dialog->Show();
    return dialog;
}

} // namespace VP_UI
