// import and export: pool definition files copied into the store and out of
// it, each copy made whole before it takes its name.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

// Copies the definition at `path` into the store and has the service load
// it; a copy the service refuses is taken out of the store again.
bool ImportPool(const wxString& path);
// Copies the definition of the pool named `name` to `target`, keeping an
// existing target as "<name>_backup<.ext>" beside it first.
bool ExportPool(const wxString& name, const wxString& target);

} // namespace VP_CLI
