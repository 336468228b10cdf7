// What the pool list asks of the window that holds it (the main window's
// panel): the pool commands of its context menu, the selected pool, and the
// ambiguity analysis. Pools are named by their service handles.
#pragma once

namespace VP_UI {

class PoolListOwner {
  public:
    virtual ~PoolListOwner() = default;

    // The pool of the selected row; null when nothing is selected.
    virtual void OnPoolSelected(void* pool) = 0;
    virtual void OnNewPool() = 0;
    virtual void OnImportPool() = 0;
    // `page`: 0 the default page, 1 the about page first.
    virtual void OnSettings(int page) = 0;
    // Mount or dismount, by the selected pool's state.
    virtual void OnMountPool() = 0;
    // `highlightMember`: open the editor on the member selected in the list.
    virtual void OnEditPool(bool highlightMember) = 0;
    virtual void OnDeletePool() = 0;
    virtual void OnExportPool() = 0;
    virtual void OnExplorePool() = 0;
    virtual void OnOptimizePool() = 0;
    virtual void StartAmbiguityAnalysis(void* pool) = 0;
    virtual void StopAmbiguityAnalysis(void* pool) = 0;
    virtual void UpdateAmbiguityAnalysisIfNeeded(void* pool) = 0;
};

} // namespace VP_UI
