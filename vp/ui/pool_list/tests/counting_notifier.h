// Counts what a data-view model tells its views, one a row.
#pragma once

#include <wx/dataview.h>

namespace VP_UI::testing {

// Tallies a model's notifications in counts that the caller owns. The notifier keeps a reference,
// so the counts must outlive it, and they can still be read after the model has deleted it. Batch
// calls add the size of their array: three rows added at once count as three, like three single
// calls.
struct NotificationCounts {
    long added = 0;
    long deleted = 0;
    long changed = 0;
    long cleared = 0;
    long Total() const { return added + deleted + changed + cleared; }
};

class CountingNotifier : public wxDataViewModelNotifier {
  public:
    explicit CountingNotifier(NotificationCounts& counts) : m_counts(counts) {}
    bool ItemAdded(const wxDataViewItem&, const wxDataViewItem&) override { return ++m_counts.added, true; }
    bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem&) override
    {
        return ++m_counts.deleted, true;
    }
    bool ItemChanged(const wxDataViewItem&) override { return ++m_counts.changed, true; }
    bool ItemsAdded(const wxDataViewItem&, const wxDataViewItemArray& items) override
    {
        return m_counts.added += static_cast<long>(items.size()), true;
    }
    bool ItemsDeleted(const wxDataViewItem&, const wxDataViewItemArray& items) override
    {
        return m_counts.deleted += static_cast<long>(items.size()), true;
    }
    bool ItemsChanged(const wxDataViewItemArray& items) override
    {
        return m_counts.changed += static_cast<long>(items.size()), true;
    }
    // One changed cell counts like one changed row.
    bool ValueChanged(const wxDataViewItem&, unsigned) override { return ++m_counts.changed, true; }
    bool Cleared() override { return ++m_counts.cleared, true; }
    // Resorting touches no count, so Total() leaves it out.
    void Resort() override {}

  private:
    NotificationCounts& m_counts;
};

} // namespace VP_UI::testing
