// The mount namespace the explorer's tests and benchmarks mount pools in:
// mounts made after entering it stay there (and go with the process); an
// overlay over /usr/sbin adds mount.kova, mount(8)'s utab is private and
// xdg-open is a stand-in that writes down what it was given.
#pragma once

#include <string>

namespace VP_UI::testing {

// Enters it (root only); `scratch` is a small folder seen only in it (under
// /usr/sbin, gone with the namespace) where the stand-in opener writes
// ("opened"); it stays while "hold" exists there and ends with the code
// written in "exit" (0 without it).
bool EnterPrivateNamespace(std::string& scratch);

} // namespace VP_UI::testing
