// The pool list's tree: an invisible root, pool rows under it and member
// rows under their pools, each holding the service handle and its kind. A
// new set of rows is compared with the held ones by handle and place, and
// the view is told only what changed: a row that stays is never deleted and
// added again, so the view keeps its expansion and selection.
#pragma once

#include <wx/colour.h>
#include <wx/dataview.h>

#include <memory>
#include <vector>

#include "vpui/pool_list/pool_list_texts.h"

namespace VP_UI {

enum class PoolListKind { Pool = 0, Member = 1 };

// One row as read from the service.
struct PoolListRow {
    void* handle = nullptr; // VP_POOL_HANDLE or VP_MEMBER_HANDLE
    PoolListKind kind = PoolListKind::Pool;
    PoolListTexts texts;
    bool warning = false;             // drawn in the warning colour
    std::vector<PoolListRow> members; // a pool's member rows, in order
};

class PoolListModel : public wxDataViewModel {
  public:
    static const wxColour& DefaultColour();
    static const wxColour& WarningColour();

    // Makes the tree hold `pools`, telling the view what changed.
    void Update(const std::vector<PoolListRow>& pools);
    // Inserts one pool row with its member rows at `place` among the pools.
    wxDataViewItem InsertPool(std::size_t place, const PoolListRow& pool);
    void DeletePool(const wxDataViewItem& pool);
    // Changes one column of one row; the view hears of it when it differs.
    void SetText(const wxDataViewItem& item, unsigned column, const wxString& text);

    std::size_t PoolCount() const { return m_pools.size(); }
    wxDataViewItem PoolAt(std::size_t index) const;
    wxDataViewItem FindPool(void* handle) const;
    // The pool rows' column-0 texts, in order.
    std::vector<wxString> PoolTexts() const;
    // The member rows of a pool row.
    std::vector<wxDataViewItem> Members(const wxDataViewItem& pool) const;
    // The row before (step -1) or after (step 1) `item` under the same parent;
    // invalid at either end.
    wxDataViewItem Sibling(const wxDataViewItem& item, int step) const;

    void* Handle(const wxDataViewItem& item) const;
    PoolListKind Kind(const wxDataViewItem& item) const;
    wxString Text(const wxDataViewItem& item, unsigned column) const;
    bool IsWarning(const wxDataViewItem& item) const;

    unsigned GetColumnCount() const override { return kPoolListColumns; }
    wxString GetColumnType(unsigned) const override { return "string"; }
    void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned column) const override;
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned) override { return false; }
    wxDataViewItem GetParent(const wxDataViewItem& item) const override;
    bool IsContainer(const wxDataViewItem& item) const override;
    bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
    unsigned GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;
    bool GetAttr(const wxDataViewItem& item, unsigned column, wxDataViewItemAttr& attr) const override;

  private:
    struct Node {
        PoolListRow row; // its `members` stay empty: the children hold them
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };
    using Nodes = std::vector<std::unique_ptr<Node>>;

    static Node* NodeOf(const wxDataViewItem& item) { return static_cast<Node*>(item.GetID()); }
    Nodes& ChildrenOf(Node* parent) { return parent == nullptr ? m_pools : parent->children; }
    const Nodes& ChildrenOf(const Node* parent) const
    {
        return parent == nullptr ? m_pools : parent->children;
    }
    void UpdateLevel(Node* parent, const std::vector<PoolListRow>& rows);
    void UpdateRow(Node* node, const PoolListRow& row);
    Node* Insert(Node* parent, std::size_t place, const PoolListRow& row);

    Nodes m_pools;
};

} // namespace VP_UI
