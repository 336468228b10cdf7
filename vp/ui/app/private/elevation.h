// TalvekUI runs as root: it reads the root-only stored credentials, writes
// in root's folders and moves members' files keeping their owners. Who may
// start it is decided before anything runs or is logged.
#pragma once

namespace VP_UI {

enum class StartRight {
    Root,     // go on in this process
    Refused,  // not an administrator, or the elevation was refused
    Elevated, // the elevated run has ended; its status is the answer
};

struct StartDecision {
    StartRight right = StartRight::Refused;
    int status = 1;
};

// Root goes on. An administrator who is not root has this program run again
// through "<root>/usr/bin/pkexec" with the same path and arguments (the
// environment, DISPLAY and XAUTHORITY among it, handed on) and waits for it;
// pkexec's refusal (126, 127) or a failure to start it counts as refused.
StartDecision DecideStartRight(int argc, char** argv);

// The refusal's texts.
inline constexpr const char kRefusalTitle[] = "Insufficient Privileges";
inline constexpr const char kRefusalText[] =
    "Only administrators have access to Talvek's configuration panel.";

} // namespace VP_UI
