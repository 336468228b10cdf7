// The summary records the optimization dialogs read.
#include "vpopt/vpopt_summary.h"

namespace VP_OPT {

bool operator==(const OptimizedVolumesInfo& a, const OptimizedVolumesInfo& b)
{
    return a.MemberHandle == b.MemberHandle && a.FreeBefore == b.FreeBefore && a.FreeAfter == b.FreeAfter &&
           a.MemberName == b.MemberName;
}

} // namespace VP_OPT
