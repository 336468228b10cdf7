// The pool list's tree and its comparison with new rows.
#include "vpui/pool_list/pool_list_model.h"

#include <wx/settings.h>

#include <algorithm>

namespace VP_UI {

// Holds the pool list as a tree of nodes, pools on top and their members below, and tells the view
// of each change. An item carries a raw node pointer, so it is valid only while that node is in
// the tree. Update compares fresh rows with the tree one level at a time and deletes, changes or
// inserts only what differs, so the items of kept rows stay valid. InsertPool, DeletePool and
// SetText make single changes. In each case the tree is altered first and the view notified
// afterwards.
const wxColour& PoolListModel::DefaultColour()
{
    static const wxColour colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    return colour;
}

const wxColour& PoolListModel::WarningColour()
{
    static const wxColour colour(255, 0, 0, 255);
    return colour;
}

// A null parent stands for the invisible root, whose children are the pools.
void PoolListModel::Update(const std::vector<PoolListRow>& pools)
{
    UpdateLevel(nullptr, pools);
}

// Works in three passes: match, delete, then update or insert. Deleting first leaves the kept
// children in the order of their rows, so when row i is reached all rows before it are in place
// and i is the right position to insert at.
void PoolListModel::UpdateLevel(Node* parent, const std::vector<PoolListRow>& rows)
{
    Nodes& children = ChildrenOf(parent);
    // Rows that stay: the same handle, in the same order among the kept ones.
    std::vector<bool> kept(children.size(), false);
    std::vector<Node*> matched(rows.size(), nullptr);
    // The search only moves forward, so matches keep their order. With children A B C and rows B A
    // C, B and C are matched, while A is deleted and inserted again at place 1.
    std::size_t from = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t k = from; k < children.size(); ++k)
            if (children[k]->row.handle == rows[i].handle && children[k]->row.kind == rows[i].kind) {
                matched[i] = children[k].get();
                kept[k] = true;
                from = k + 1;
                break;
            }
    // Runs backwards so that an erase does not shift the children still to be visited, whose
    // indexes must agree with kept.
    for (std::size_t k = children.size(); k-- > 0;)
        if (!kept[k]) {
            // Keeps the node alive until the view has been told, because its address is what
            // identifies the deleted item.
            std::unique_ptr<Node> gone = std::move(children[k]);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(k));
            ItemDeleted(wxDataViewItem(parent), wxDataViewItem(gone.get()));
        }
    // Kept rows now stand in the new order; new ones go in between.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (matched[i] != nullptr)
            UpdateRow(matched[i], rows[i]);
        else
            Insert(parent, i, rows[i]);
    }
}

// Handle and kind already agree, so only texts and warning are compared, and the view hears of a
// change only when there is one. A pool's members are compared even when its own row is unchanged.
void PoolListModel::UpdateRow(Node* node, const PoolListRow& row)
{
    if (node->row.texts != row.texts || node->row.warning != row.warning) {
        node->row.texts = row.texts;
        node->row.warning = row.warning;
        ItemChanged(wxDataViewItem(node));
    }
    if (row.kind == PoolListKind::Pool)
        UpdateLevel(node, row.members);
}

// Copies the fields one by one and leaves out row.members, because the members become child nodes
// instead.
PoolListModel::Node* PoolListModel::Insert(Node* parent, std::size_t place, const PoolListRow& row)
{
    auto node = std::make_unique<Node>();
    node->row.handle = row.handle;
    node->row.kind = row.kind;
    node->row.texts = row.texts;
    node->row.warning = row.warning;
    node->parent = parent;
    Node* raw = node.get();
    Nodes& children = ChildrenOf(parent);
    // A place beyond the end appends the row.
    place = std::min(place, children.size());
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(place), std::move(node));
    // The parent is announced before its members are inserted, so the view already knows it when
    // they are added.
    ItemAdded(wxDataViewItem(parent), wxDataViewItem(raw));
    for (std::size_t k = 0; k < row.members.size(); ++k)
        Insert(raw, k, row.members[k]);
    return raw;
}

wxDataViewItem PoolListModel::InsertPool(std::size_t place, const PoolListRow& pool)
{
    return wxDataViewItem(Insert(nullptr, place, pool));
}

// Only top-level nodes are searched, so a member's item or an unknown one changes nothing. The
// members go together with the pool's node.
void PoolListModel::DeletePool(const wxDataViewItem& pool)
{
    for (auto at = m_pools.begin(); at != m_pools.end(); ++at)
        if (at->get() == NodeOf(pool)) {
            std::unique_ptr<Node> gone = std::move(*at);
            m_pools.erase(at);
            ItemDeleted(wxDataViewItem(nullptr), pool);
            return;
        }
}

// A text that is already there sends no notification, so repeated calls cost the view nothing. An
// invalid item or column is ignored.
void PoolListModel::SetText(const wxDataViewItem& item, unsigned column, const wxString& text)
{
    Node* node = NodeOf(item);
    if (node == nullptr || column >= kPoolListColumns || node->row.texts[column] == text)
        return;
    node->row.texts[column] = text;
    ItemChanged(item);
}

wxDataViewItem PoolListModel::PoolAt(std::size_t index) const
{
    return index < m_pools.size() ? wxDataViewItem(m_pools[index].get()) : wxDataViewItem();
}

wxDataViewItem PoolListModel::FindPool(void* handle) const
{
    for (const auto& pool : m_pools)
        if (pool->row.handle == handle)
            return wxDataViewItem(pool.get());
    return {};
}

std::vector<wxString> PoolListModel::PoolTexts() const
{
    std::vector<wxString> texts;
    texts.reserve(m_pools.size());
    for (const auto& pool : m_pools)
        texts.push_back(pool->row.texts[0]);
    return texts;
}

std::vector<wxDataViewItem> PoolListModel::Members(const wxDataViewItem& pool) const
{
    std::vector<wxDataViewItem> members;
    if (const Node* node = NodeOf(pool); node != nullptr)
        for (const auto& member : node->children)
            members.emplace_back(member.get());
    return members;
}

// Looks only among the children of the same parent, so a step never leads into another pool. The
// sum is signed: step -1 from index 0 gives -1 and an invalid item instead of wrapping around.
wxDataViewItem PoolListModel::Sibling(const wxDataViewItem& item, int step) const
{
    const Node* node = NodeOf(item);
    if (node == nullptr)
        return {};
    const Nodes& level = ChildrenOf(node->parent);
    for (std::size_t k = 0; k < level.size(); ++k)
        if (level[k].get() == node) {
            const std::ptrdiff_t next = static_cast<std::ptrdiff_t>(k) + step;
            if (next < 0 || next >= static_cast<std::ptrdiff_t>(level.size()))
                return {};
            return wxDataViewItem(level[static_cast<std::size_t>(next)].get());
        }
    return {};
}

void* PoolListModel::Handle(const wxDataViewItem& item) const
{
    const Node* node = NodeOf(item);
    return node == nullptr ? nullptr : node->row.handle;
}

// An invalid item counts as a pool, so callers that need a real row must check IsOk first.
PoolListKind PoolListModel::Kind(const wxDataViewItem& item) const
{
    const Node* node = NodeOf(item);
    return node == nullptr ? PoolListKind::Pool : node->row.kind;
}

wxString PoolListModel::Text(const wxDataViewItem& item, unsigned column) const
{
    const Node* node = NodeOf(item);
    return node == nullptr || column >= kPoolListColumns ? wxString() : node->row.texts[column];
}

bool PoolListModel::IsWarning(const wxDataViewItem& item) const
{
    const Node* node = NodeOf(item);
    return node != nullptr && node->row.warning;
}

void PoolListModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned column) const
{
    value = Text(item, column);
}

// A pool has a null parent, which becomes the invalid item that wxDataViewModel uses for the root.
wxDataViewItem PoolListModel::GetParent(const wxDataViewItem& item) const
{
    const Node* node = NodeOf(item);
    return node == nullptr ? wxDataViewItem() : wxDataViewItem(node->parent);
}

// The root must count as a container too, or the view would have no reason to ask for the pools.
bool PoolListModel::IsContainer(const wxDataViewItem& item) const
{
    const Node* node = NodeOf(item);
    return node == nullptr || node->row.kind == PoolListKind::Pool;
}

unsigned PoolListModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const
{
    const Nodes& level = ChildrenOf(static_cast<const Node*>(NodeOf(item)));
    for (const auto& child : level)
        children.Add(wxDataViewItem(child.get()));
    return static_cast<unsigned>(level.size());
}

// Returns true for normal rows as well, so each row gets its colour from here and not from the
// control.
bool PoolListModel::GetAttr(const wxDataViewItem& item, unsigned, wxDataViewItemAttr& attr) const
{
    attr.SetColour(IsWarning(item) ? WarningColour() : DefaultColour());
    return true;
}

} // namespace VP_UI
