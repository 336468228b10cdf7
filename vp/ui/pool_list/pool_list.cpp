// The pool list: its rows, selection and keys.
#include "vpui/pool_list/pool_list.h"

#include <set>

#include "pool_list_errors.h"
#include "private/pool_list_reader.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Keeps the view's rows, selection and expansion in step with the service and tells the owner
// which pool is selected. Rows are read through the reader and handed to the model, which notifies
// the view; later calls find a pool's row again by its service handle. Selection changes made by
// the list itself run under m_quiet, so the view's event is ignored and the owner is told by an
// explicit call afterwards. Keys are caught on the inner main window and lead to the same
// selection methods.
const wxString MainWindowPoolList::aColumnLabels[kPoolListColumns] = {"Name", "Size", "Used", "Free",
                                                                      "Status"};

void ShowPoolListError(const wxString& text)
{
    ShowMessageBoxAddingDialogAsChildToParent(text, "Error", wxOK | wxICON_ERROR, nullptr);
}

MainWindowPoolList::MainWindowPoolList(wxWindow* parent, PoolListOwner& owner)
    : wxDataViewCtrl(parent, kId, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE, wxDefaultValidator,
                     "treelistctrl"),
      m_owner(owner), m_model(new PoolListModel)
{
    // The view takes its own reference to the model, while m_model keeps the first one, so both
    // can use it for as long as they live.
    AssociateModel(m_model.get());
    // The loop index serves as label index and model column at once, so the labels must stand in
    // the order of the row texts. The width of 100 holds until SetColumnsSize runs.
    for (unsigned column = 0; column < kPoolListColumns; ++column)
        AppendTextColumn(aColumnLabels[column], column, wxDATAVIEW_CELL_INERT, 100, wxALIGN_LEFT);
    Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &MainWindowPoolList::OnSelectionChanged, this);
    Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &MainWindowPoolList::OnItemActivated, this);
    Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &MainWindowPoolList::OnContextMenu, this);
    // One binding covers the whole id range from kNewPool to kAmbiguityReport; a command numbered
    // outside it would not reach OnMenu.
    Bind(wxEVT_MENU, &MainWindowPoolList::OnMenu, this, kNewPool, kAmbiguityReport);
    // The keys the list moves by must not reach the view's own handling.
    GetMainWindow()->Bind(wxEVT_KEY_DOWN, &MainWindowPoolList::OnKeyDown, this);
}

MainWindowPoolList::~MainWindowPoolList()
{
    // The main window is a child that the base class destroys later, after this object's own
    // members are gone. Unbinding here keeps a late key event from calling into a half-destroyed
    // list.
    GetMainWindow()->Unbind(wxEVT_KEY_DOWN, &MainWindowPoolList::OnKeyDown, this);
}

void MainWindowPoolList::RefreshList()
{
    bool empty = false;
    if (!ServiceIsRunning(false)) {
        ShowPoolListError("Talvek service is not running. Error showing pools.");
        empty = true;
    }
    // Selection and expansion are noted before the update and as service handles, because the
    // update may delete the nodes that view items point to. For a selected member this gives its
    // pool, so after a refresh the pool's row is selected.
    void* selected = GetSelectedPool();
    std::set<void*> expanded;
    for (std::size_t k = 0; k < m_model->PoolCount(); ++k)
        if (IsExpanded(m_model->PoolAt(k)))
            expanded.insert(m_model->Handle(m_model->PoolAt(k)));

    std::vector<PoolListRow> pools;
    // With the service down the walk fails at once and logs it.
    if (!ReadPoolRows(pools))
        empty = true;
    // Either failure shows an empty list, and rows read before the failure are dropped too, so a
    // partial list is never presented as complete.
    if (empty)
        pools.clear();
    // Deleting or expanding rows can make the view send selection events. They are held back until
    // the tree is whole, so the owner does not hear of a state halfway through.
    m_quiet = true;
    m_model->Update(pools);
    // Rows that stayed kept their expansion; a pool that came back in
    // another place gets it again.
    for (std::size_t k = 0; k < m_model->PoolCount(); ++k) {
        const wxDataViewItem pool = m_model->PoolAt(k);
        if (expanded.count(m_model->Handle(pool)) != 0 && !IsExpanded(pool))
            Expand(pool);
    }
    m_quiet = false;
    // Looked up first because SelectPool logs an error for an unknown pool, while a pool that has
    // vanished is normal here. Both branches report to the owner once.
    if (GetItemIdForPool(selected).IsOk())
        SelectPool(selected);
    else
        SelectFirstPoolInList();
}

// A row without a handle is not inserted. A row that has its handle but was not fully read is
// still inserted, yet the answer is false, so false does not mean that the list is unchanged. The
// selection is left to the caller.
bool MainWindowPoolList::AddPoolToList(void* pool)
{
    PoolListRow row;
    wxString name;
    const bool read = ReadPoolRow(pool, row, name);
    if (row.handle == nullptr) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to add the pool after item");
        return false;
    }
    // The place comes from a comparison without regard to case: "Beta" among "alpha" and "gamma"
    // goes to place 1.
    m_model->InsertPool(SortedPlace(m_model->PoolTexts(), name), row);
    if (!read)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to add the pool after item");
    return read;
}

void MainWindowPoolList::RemovePoolFromList(void* pool)
{
    const wxDataViewItem item = GetItemIdForPool(pool);
    if (!item.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find the deleted pool %p in the pool list", pool);
        ShowPoolListError("Error removing pool from list.");
        return;
    }
    // Deleting the selected row may change the selection; the owner hears only of the final one,
    // reported by SelectFirstPoolInList.
    m_quiet = true;
    m_model->DeletePool(item);
    m_quiet = false;
    SelectFirstPoolInList();
}

wxString MainWindowPoolList::SetPoolStatus(void* pool, const wxString& text)
{
    const wxDataViewItem item = GetItemIdForPool(pool);
    if (!item.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find pool %p in the pool list", pool);
        return {};
    }
    // Read before the text is replaced, so the caller can put it back later. An unknown pool gives
    // an empty string.
    wxString old = m_model->Text(item, 4);
    m_model->SetText(item, 4, text);
    return old;
}

void MainWindowPoolList::UpdateCheckAmbiguityAnimation(void* pool)
{
    const wxDataViewItem item = GetItemIdForPool(pool);
    if (!item.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find the refreshed pool %p in the pool list", pool);
        return;
    }
    // Nothing is fetched here: the call only tests whether the service still answers for this
    // pool.
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, nullptr)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the status of pool %p", pool);
        return;
    }
    wxString name;
    if (!VP::svc_GetPoolName(pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of pool %p", pool);
        return;
    }
    // No step counter is kept. The row's present text is the animation's state, and the freshly
    // read name supplies the part without the suffix.
    m_model->SetText(item, 0, AnimationText(name, m_model->Text(item, 0)));
}

void* MainWindowPoolList::GetSelectedPool() const
{
    wxDataViewItem item = GetSelection();
    if (!item.IsOk())
        return nullptr;
    if (m_model->Kind(item) == PoolListKind::Member)
        item = m_model->GetParent(item);
    return m_model->Handle(item);
}

std::uint32_t MainWindowPoolList::GetSelectedMemberIndex() const
{
    const wxDataViewItem member = SelectedMember();
    unsigned priority = 0;
    // The priority is asked for only when a member row is selected; either failure ends in the
    // same box and the same answer.
    if (!member.IsOk() || !VP::svc_GetVolumePriority(m_model->Handle(member), priority)) {
        ShowPoolListError("Error performing operation.");
        return UINT32_MAX;
    }
    // Priorities count from 1 and places from 0, so priority 3 gives place 2.
    return priority - 1;
}

// When the pool is unknown, the selection stays as it was and the owner is not told.
bool MainWindowPoolList::SelectPool(void* pool)
{
    const wxDataViewItem item = GetItemIdForPool(pool);
    if (!item.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find the selected pool %p in the pool list", pool);
        return false;
    }
    SelectQuietly(item);
    ReportSelection();
    return true;
}

void MainWindowPoolList::SelectFirstPoolInList()
{
    const wxDataViewItem first = m_model->PoolAt(0);
    if (first.IsOk())
        SelectQuietly(first);
    else
        SelectQuietly(wxDataViewItem());
    // Reported for an empty list as well, so the owner does not go on working with a pool that is
    // gone.
    m_owner.OnPoolSelected(m_model->Handle(first));
}

wxDataViewItem MainWindowPoolList::GetItemIdForPool(void* pool) const
{
    return m_model->FindPool(pool);
}

void MainWindowPoolList::SetColumnsSize()
{
    const auto widths = PoolListColumnWidths(
        GetClientSize().x, [this](const wxString& text) { return GetTextSize(text, this).x; });
    for (unsigned column = 0; column < kPoolListColumns; ++column)
        GetColumn(column)->SetWidth(widths[column]);
}

void MainWindowPoolList::ToggleSelectedPool()
{
    const wxDataViewItem item = GetSelection();
    // Member rows and pools without members have nothing to open or close.
    if (!item.IsOk() || m_model->Kind(item) != PoolListKind::Pool || m_model->Members(item).empty())
        return;
    if (IsExpanded(item))
        Collapse(item);
    else
        Expand(item);
}

// Moves among rows with the same parent: from a member to the member above it, from a pool to the
// pool above it, even if that one is expanded. On the first row nothing changes and nothing is
// reported.
void MainWindowPoolList::SelectPreviousPoolInList()
{
    const wxDataViewItem previous = m_model->Sibling(GetSelection(), -1);
    if (previous.IsOk())
        FakeItemMouseSelection(previous);
}

void MainWindowPoolList::SelectNextPoolInList()
{
    const wxDataViewItem next = m_model->Sibling(GetSelection(), 1);
    if (next.IsOk())
        FakeItemMouseSelection(next);
}

void MainWindowPoolList::FakeItemMouseSelection(const wxDataViewItem& item)
{
    SelectQuietly(item);
    // The cursor scrolls the row into view at once; the view's own
    // EnsureVisible keeps the item for its idle time, when a refresh may
    // have deleted it.
    SetCurrentItem(item);
    // The selection was made quietly, so the owner has to be told here.
    ReportSelection();
}

// The flag does not nest: it is false on return whatever it was before. A caller with its own
// quiet section must therefore end it before selecting, as RefreshList and RemovePoolFromList do.
void MainWindowPoolList::SelectQuietly(const wxDataViewItem& item)
{
    m_quiet = true;
    if (item.IsOk())
        Select(item);
    else
        UnselectAll();
    m_quiet = false;
}

void MainWindowPoolList::ReportSelection()
{
    m_owner.OnPoolSelected(GetSelectedPool());
}

void MainWindowPoolList::OnSelectionChanged(wxDataViewEvent&)
{
    if (!m_quiet)
        ReportSelection();
}

void MainWindowPoolList::OnItemActivated(wxDataViewEvent& event)
{
    // Activating a pool row does nothing; a member row opens the editor on it.
    if (event.GetItem().IsOk() && m_model->Kind(event.GetItem()) == PoolListKind::Member)
        ShowSelectedMemberProperties();
}

void MainWindowPoolList::OnKeyDown(wxKeyEvent& event)
{
    // Combinations with modifiers are passed on, so the view and keyboard navigation keep them.
    if (event.GetModifiers() != wxMOD_NONE) {
        event.Skip();
        return;
    }
    // Keys handled here are not skipped, so the view never moves its own cursor for them, even
    // when the list has no row to go to.
    switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_SPACE:
        ToggleSelectedPool();
        break;
    case WXK_UP:
        SelectPreviousPoolInList();
        break;
    case WXK_DOWN:
        SelectNextPoolInList();
        break;
    default:
        event.Skip();
    }
}

wxDataViewItem MainWindowPoolList::SelectedMember() const
{
    const wxDataViewItem item = GetSelection();
    return item.IsOk() && m_model->Kind(item) == PoolListKind::Member ? item : wxDataViewItem();
}

bool UpdateParentPoolOfVolumeInDriver(void* member)
{
    void* pool = nullptr;
    if (!VP::svc_GetVolumeParentPool(member, &pool)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the parent of the edited volume");
        return false;
    }
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get stats for the edited pool");
        return false;
    }
    // A pool that is not mounted has nothing to hand over, which counts as success. False thus
    // means that a service call failed.
    if (status != VP_POOL_MOUNTED)
        return true;
    unsigned result = 0;
    if (!VP::svc_UpdatePoolPropertiesInDriver(pool, false, result)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to update driver settings for pool %p", pool);
        return false;
    }
    return true;
}

} // namespace VP_UI
