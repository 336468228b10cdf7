// The commands on whole pool definitions: list, create, delete and
// deleteall. Each prints its outcome; true means exit status 0.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

bool ListPools();
// `policy` is one of the policy words; `mount_location` is ignored (pools
// mount under <root>/Volumes), with a warning when it is not empty.
bool CreatePool(const wxString& name, const wxString& policy, const wxString& mount_location);
bool DeletePool(const wxString& name);
// `removed`: the pools removed. Prints nothing itself: the dispatcher does.
bool DeleteAllPools(int& removed);

} // namespace VP_CLI
