// What several talvekcli commands do with pools: find one by name, walk all
// of them (logging failures under the tool's own texts), and tell the
// window application that they changed.
#pragma once

#include <wx/string.h>

#include <functional>

namespace VP_CLI {

// The pool named exactly `name`. False with `result` set to the tool's
// generic failure when the search failed, or to code 59 when no pool has
// that name.
bool FindPoolByName(const wxString& name, void*& pool, unsigned& result);

// Calls `visit` for every loaded pool; false when a step of the walk failed
// (logged as "Unable to iterate the pools on this system").
bool ForEachPool(const std::function<void(void*)>& visit);

// RefreshUI to a running window application, without delay; its absence is
// no failure of the command.
void RefreshUI();

} // namespace VP_CLI
