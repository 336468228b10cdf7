// The options' words, the list's order and the run of the list.
#include "private/command_line_options.h"

#include <array>
#include <string_view>

#include "private/pool_removal.h"
#include "qx/qx_log.h"

namespace VP_UI {
namespace {

// Turns command-line words into option bits, then checks and runs them. ParseCommandLine builds
// the list by looking words up in kOptions and runs nothing. ProcessCommandLineOptions checks the
// whole list before it acts, so a refused list has no effect, then takes the order from
// OrderOptionsToRun and calls the pool work for each option.
struct OptionWord {
    std::string_view word;
    OptionBit bit;
};
constexpr std::array<OptionWord, 4> kOptions = {{
    {"/deleteallpools", kOptionDeleteAllPools},
    {"/uninstall", kOptionUninstall},
    {"/clear_optimizations_list", kOptionClearOptimizationsList},
    {"/shutdown", kOptionShutdown},
}};

// Compares for equality instead of testing bits, so 0 or a combined value such as 3 is unknown.
bool IsKnownBit(std::int32_t bit)
{
    for (const OptionWord& o : kOptions)
        if (o.bit == bit)
            return true;
    return false;
}

} // namespace

// The list is appended to, not cleared, and options found before an unrecognized word stay in it.
// Without arguments it is unchanged and the answer is true.
bool ParseCommandLine(int argc, char** argv, OptionList& options)
{
    for (int i = 1; i < argc; ++i) {
        // Bytes, not text: only ASCII letters fold, so no locale or encoding
        // can make a foreign word match.
        std::string lower(argv[i]);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        const OptionWord* found = nullptr;
        for (const OptionWord& o : kOptions)
            if (lower == o.word)
                found = &o;
        if (found == nullptr) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unrecognized option %s", argv[i]);
            return false;
        }
        options.emplace_back(found->bit, wxString());
    }
    return true;
}

OptionList OrderOptionsToRun(const OptionList& options)
{
    // The pools go before the window is asked to quit; an option given
    // twice still runs once.
    constexpr std::array<std::int32_t, 4> kOrder = {kOptionDeleteAllPools, kOptionUninstall, kOptionShutdown,
                                                    kOptionClearOptimizationsList};
    OptionList ordered;
    // With the order outside and the list inside, one pass sorts and drops repeats: bits 4, 8, 1,
    // 8 come out as 1, 8, 4. A bit missing from kOrder would be dropped silently, so a new option
    // needs an entry there as well as in kOptions and a case in the switch below.
    for (std::int32_t bit : kOrder)
        for (const auto& entry : options)
            if (entry.first == bit) {
                ordered.push_back(entry);
                break;
            }
    return ordered;
}

bool ProcessCommandLineOptions(const OptionList& options)
{
    std::int32_t all = 0;
    for (const auto& [bit, parameter] : options) {
        if (!IsKnownBit(bit)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Invalid command-line parameter (%d, %s)", bit,
                    parameter.utf8_string().c_str());
            return false;
        }
        all |= bit;
    }
    // Bits 1 and 2 give 3 and are refused in whichever order they came; 1 and 8 give 9 and pass.
    if ((all & kOptionDeleteAllPools) != 0 && (all & kOptionUninstall) != 0) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                "Cannot use deleteallpools command together with uninstall command");
        return false;
    }
    for (const auto& [bit, parameter] : OrderOptionsToRun(options)) {
        switch (bit) {
        case kOptionClearOptimizationsList:
            if (!PoolBusyListClear())
                QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                        "Unable to clear the optimizations list in the service");
            break;
        case kOptionDeleteAllPools:
            if (!DeleteAllPools())
                QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete all pools");
            // Sent after a failure too, since some pools may already be gone.
            RefreshRunningWindow();
            break;
        case kOptionShutdown:
            ShutDownTalvek();
            break;
        case kOptionUninstall:
            if (!UninstallTalvek())
                QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to uninstall Talvek");
            RefreshRunningWindow();
            break;
        }
    }
    return true;
}

} // namespace VP_UI
