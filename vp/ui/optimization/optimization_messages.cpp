// The messages of the engine's return codes.
#include "private/optimization_messages.h"

#include "vpopt/vpopt_types.h"

namespace VP_UI {

// Turns an engine return code into the sentence the user reads, through one switch without state.
// Some messages take `description`, which already names its kind, so a lack of space may read
// "Insufficient space to optimize folder F on pool P."; others write the word "pool" themselves
// and take `poolName`. Three codes share the space message, and a code without a case of its own
// gets the general error, so the text is never empty.
wxString OptimizationErrorMessage(int code, const wxString& poolName, const wxString& description)
{
    switch (code) {
    case VP_OPT::OPT_USER_ABORT:
        return "Optimization aborted.";
    case VP_OPT::OPT_CLEANUP_FAILED:
        return "Error deleting empty folders.";
    case VP_OPT::OPT_MEMBERS_MISSING:
        return wxString::Format("Unable to optimize %s while some of its members are missing.", description);
    case VP_OPT::OPT_MEMBER_SETTINGS:
        return wxString::Format("Some of the members in pool %s appear to have incorrect settings.",
                                poolName);
    case VP_OPT::OPT_POOL_SETTINGS:
        return wxString::Format("Pool %s appears to have incorrect settings.", poolName);
    case VP_OPT::OPT_NOT_ENOUGH_SPACE:
    case VP_OPT::OPT_MOVES_INCOMPLETE:
    case VP_OPT::OPT_NOT_POSSIBLE:
        return wxString::Format("Insufficient space to optimize %s.", description);
    case VP_OPT::OPT_LIST_CONTENTS_ERROR:
        return wxString::Format("Error listing the contents in %s.", description);
    case VP_OPT::OPT_INEXISTANT_ROOT:
        return wxString::Format("Optimized %s doesn't seem to exist.", description);
    case VP_OPT::OPT_NOT_IMPLEMENTED:
        return wxString::Format("Feature not implemented, pool %s may not be fully optimized.", poolName);
    default:
        return wxString::Format("Error while optimizing pool %s.", poolName);
    }
}

} // namespace VP_UI
