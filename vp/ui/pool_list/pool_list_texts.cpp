// The pool list's texts and column widths.
#include "vpui/pool_list/pool_list_texts.h"

#include <algorithm>

#include "vplib/vp_service_contract.h"
#include "vplib/vp_text_forms.h"

namespace VP_UI {

// Makes the texts and column widths of the pool list from plain values, without calling the
// service or keeping state. Status codes without a text of their own get a fallback word. For the
// sizes, a total of 0 gives N/A three times, which also avoids dividing by zero; a total of 200
// with 50 used gives 25.0 % and 150 free.
std::array<wxString, 3> SizeColumnTexts(std::uint64_t total, std::uint64_t used)
{
    if (total == 0)
        return {"N/A", "N/A", "N/A"};
    const double percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
    // More used than there is (a member filling while it is read) is no free space, not 16 EB.
    const std::uint64_t free = used > total ? 0 : total - used;
    return {VP::GetSpecConformantHumanReadableSize(total), wxString::Format("%.1f %%", percent),
            VP::GetSpecConformantHumanReadableSize(free)};
}

// The busy state counts only for a mounted pool and only when it could be read.
wxString PoolStatusText(unsigned mountStatus, unsigned busy, bool busyKnown)
{
    if (mountStatus == VP_POOL_MOUNTED) {
        if (busyKnown && busy == VP_POOL_BUSY_OPTIMIZING)
            return "Optimization in progress";
        if (busyKnown && busy == VP_POOL_BUSY_RELEASING_MEMBER)
            return "Release in progress";
        return "Mounted";
    }
    if (mountStatus == VP_POOL_NOT_MOUNTED)
        return "Not mounted";
    return "Undetermined";
}

wxString MemberStatusText(unsigned status, bool* known)
{
    if (known != nullptr)
        *known = true;
    switch (status) {
    case VP_MEMBER_ONLINE:
        return "Online";
    case VP_MEMBER_NOT_ONLINE:
        return "Missing";
    case VP_MEMBER_IDENTITY_MISSING:
        return "Error";
    case VP_MEMBER_ACCESS_DENIED:
        return "Access denied";
    default:
        if (known != nullptr)
            *known = false;
        return "Unexpected";
    }
}

wxString PoolNameText(const wxString& name, unsigned ambiguityStatus)
{
    if (ambiguityStatus == VP_AMBIGUITY_CHECK_FOUND)
        return name + " - Ambiguities found";
    if (ambiguityStatus == VP_AMBIGUITY_CHECK_FAILED)
        return name + " - Error checking ambiguities";
    return name;
}

wxString AnimationText(const wxString& name, const wxString& current)
{
    std::size_t dots = 0;
    // The text on display is the animation's only state: its trailing dots are counted and go from
    // 0 to 3, then back to 0.
    for (auto at = current.rbegin(); at != current.rend() && *at == '.'; ++at)
        ++dots;
    return name + " - Checking for ambiguities" + wxString('.', dots < 3 ? dots + 1 : 0);
}

std::size_t SortedPlace(const std::vector<wxString>& rows, const wxString& name)
{
    const wxString lower = name.Lower();
    // Searches from the end for the last row that sorts before the name, ignoring case. A name
    // equal to an existing one goes in front of it: "b" among "a" and "B" gets place 1.
    for (std::size_t at = rows.size(); at > 0; --at)
        if (rows[at - 1].Lower().compare(lower) < 0)
            return at;
    return 0;
}

std::array<int, kPoolListColumns> PoolListColumnWidths(int clientWidth,
                                                       const std::function<int(const wxString&)>& measure)
{
    const int available = std::max(clientWidth, 36);
    int status = measure("Optimization in progress") + 18;
    int size = measure("1009.99 GB") + 18;
    // Each width stops shrinking at 6 or less, where the sum is at most 6 + 18 + 12 = 36. The
    // lower limit of 36 for available therefore makes sure the loop ends.
    while (status + 3 * size + 12 > available) {
        if (size > 6)
            size -= 6;
        if (status > 6)
            status -= 6;
    }
    // The view reads widths of 0 and below as "automatic": a squeezed column keeps one pixel.
    auto width = [](int w) { return std::max(w, 1); };
    // The name column takes what is left, at least 12 pixels after the loop.
    return {width(available - status - 3 * size), width(size), width(size), width(size), width(status - 6)};
}

} // namespace VP_UI
