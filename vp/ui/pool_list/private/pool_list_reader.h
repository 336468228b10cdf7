// Reads the pool list's rows from the service through the client API, in
// the calls and order the list makes them, logging each failure.
#pragma once

#include "vpui/pool_list/pool_list_model.h"

namespace VP_UI {

// The pool's row and its member rows. False at the first failure that ends
// it; `row` then holds what was read (a null handle: no row at all).
// `name`: the pool's own name, which its place is chosen by.
bool ReadPoolRow(void* pool, PoolListRow& row, wxString& name);
// The member rows of the pool, by ascending priority; `poolWarning` is set
// when a member is not online.
bool ReadMemberRows(void* pool, std::vector<PoolListRow>& members, bool& poolWarning);
// Every pool the service has, each at its sorted place. False when a pool
// could not be read or the walk failed.
bool ReadPoolRows(std::vector<PoolListRow>& pools);

} // namespace VP_UI
