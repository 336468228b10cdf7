/*
 * Reads and writes the product's settings through two shared patterns. A getter names its entry
 * and its default, usually by way of read_bool or read_u32, and read_setting opens the handles,
 * runs the typed read and falls back on failure. A setter passes its write to write_setting, which
 * makes the settings folder before it opens anything. SettingsHandles keeps domain and group open
 * for exactly one such call. GetHidePoolMembersOnMountSetting works with the handles directly,
 * because its read may have to store the entry.
 */
#include "vplib/vp_settings.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "qx/qx_log.h"

namespace VP {

namespace {

constexpr const char* kDomain = "talvek";
constexpr const char* kGroup = "global";

// The domain and group of one accessor call, closed again at scope end.
class SettingsHandles {
  public:
    // Opening happens here, so a failure can only be kept in result_; callers must test result()
    // before they use group().
    SettingsHandles() { result_ = GetDomainAndGroupHandlesForSettings(&domain_, &group_); }
    ~SettingsHandles()
    {
        // After a failed open there is nothing to close: GetDomainAndGroupHandlesForSettings has
        // already closed a domain whose group could not be opened. Otherwise the group goes first,
        // before the domain it was opened in.
        if (qx_succeeded(result_)) {
            qx_settings_group_close(group_);
            qx_settings_domain_close(domain_);
        }
    }
    // A copy would hold the same handles and close them a second time.
    SettingsHandles(const SettingsHandles&) = delete;
    SettingsHandles& operator=(const SettingsHandles&) = delete;

    qx_result result() const { return result_; }
    qx_settings_group_handle group() const { return group_; }

  private:
    qx_result result_;
    qx_settings_domain_handle domain_ = nullptr;
    qx_settings_group_handle group_ = nullptr;
};

// The pattern every getter follows: the default when the handles cannot be
// opened or the entry cannot be read; a missing entry is silent unless
// `log_missing` says otherwise.
template <typename T, typename Reader>
T read_setting(T fallback, Reader read, const char* function, const char* read_failure,
               bool log_missing = false,
               const char* open_failure = "Unable to open settings handles Result is %_r (%_z)")
{
    SettingsHandles handles;
    qx_result r = handles.result();
    if (qx_failed(r)) {
        // The result is passed by pointer and twice, once for each result field of the message.
        // Any text given as open_failure or read_failure must hold exactly these two fields.
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, function, open_failure, &r, &r);
        return fallback;
    }
    // The reader fills a separate value, so whatever a failed read leaves in it never reaches the
    // caller.
    T value{};
    r = read(handles.group(), &value);
    if (qx_failed(r)) {
        if (log_missing || !qx_is_code(r, QX_CODE_NOT_FOUND))
            QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, function, read_failure, &r, &r);
        return fallback;
    }
    return value;
}

template <typename Writer> bool write_setting(Writer write, const char* function)
{
    // The first setting written makes the settings folder; a folder that
    // cannot be made fails the open below.
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Settings), ignored);
    // Must stay below the folder's creation, because the constructor opens the domain at once.
    SettingsHandles handles;
    qx_result r = handles.result();
    if (qx_failed(r)) {
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, function,
                  "Unable to open settings handles Result is %_r (%_z)", &r, &r);
        return false;
    }
    r = write(handles.group());
    if (qx_failed(r)) {
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, function,
                  "Unable to store new setting value Result is %_r (%_z)", &r, &r);
        return false;
    }
    return true;
}

bool read_bool(const char* name, bool fallback, const char* function, const char* read_failure,
               const char* open_failure = "Unable to open settings handles Result is %_r (%_z)")
{
    // Reads the runtime's own boolean type and compares it with 0 at the end, so any non-zero
    // stored value counts as true.
    return read_setting<qx_bool>(
               fallback ? 1 : 0,
               [name](qx_settings_group_handle g, qx_bool* v) { return qx_settings_get_BOOL(g, name, v); },
               function, read_failure, false, open_failure) != 0;
}

bool write_bool(const char* name, bool value, const char* function)
{
    // Capturing by reference works because write_setting runs the lambda before it returns and
    // does not keep it.
    return write_setting(
        [&](qx_settings_group_handle g) { return qx_settings_set_BOOL(g, name, value ? 1 : 0); }, function);
}

std::uint32_t read_u32(const char* name, std::uint32_t fallback, const char* function,
                       const char* read_failure, bool log_missing = false)
{
    return read_setting<std::uint32_t>(
        fallback,
        [name](qx_settings_group_handle g, std::uint32_t* v) { return qx_settings_get_UINT32(g, name, v); },
        function, read_failure, log_missing);
}

constexpr const char* kRetrieveFailure = "Unable to retrieve the setting value Result is %_r (%_z)";

} // namespace

qx_result GetDomainAndGroupHandlesForSettings(qx_settings_domain_handle* domain,
                                              qx_settings_group_handle* group)
{
    if (domain == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for domain handle output");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (group == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for group handle output");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // Both outputs were tested before this first open, so no handle is opened that could not be
    // handed back.
    qx_result r = qx_settings_domain_open(kDomain, domain);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to open a handle to domain with name \"%_s\" Result is %_r (%_z)", kDomain, &r, &r);
        return r;
    }
    r = qx_settings_group_open(*domain, kGroup, group);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to open a handle to group named \"%_s\" in domain named \"%_s\" Result is %_r (%_z)",
               kGroup, kDomain, &r, &r);
        // Undoes the first open, so a failed call leaves the caller no handle to close. The
        // destructor of SettingsHandles depends on this.
        qx_settings_domain_close(*domain);
        *domain = nullptr;
        return r;
    }
    return r;
}

bool GetVerboseDrivePollingSetting()
{
    return read_bool("Verbose drive polling", false, __func__, kRetrieveFailure);
}

std::uint32_t GetServiceLoggingSettings()
{
    // The last argument has a missing entry logged as an error, which most getters pass over in
    // silence; the answer is 0 either way.
    return read_u32("Service logging", 0, __func__,
                    "Unable to get the service logging setting Result is %_r (%_z)", true);
}

std::uint32_t GetUILoggingSettings()
{
    return read_u32("UI logging", 0, __func__, "Unable to get the UI logging setting Result is %_r (%_z)",
                    true);
}

std::uint32_t GetLastAccessTimeGranularitySetting()
{
    return read_u32("LAGranularity", 180, __func__, kRetrieveFailure);
}

std::uint64_t GetWarningThresholdMB()
{
    // Already in bytes, unlike the stored entry: it equals a stored 500.
    constexpr std::uint64_t fallback = 500000000;
    // The inner default of 0 lies outside the accepted 10 to 10000, so a missing or unreadable
    // entry ends at the same fallback as a stored value out of range.
    const std::uint64_t mb = read_setting<std::uint64_t>(
        0,
        [](qx_settings_group_handle g, std::uint64_t* v) {
            return qx_settings_get_UINT64(g, "WarningThresholdMB", v);
        },
        __func__, kRetrieveFailure);
    // Bounds checked on the stored megabytes, so a huge value cannot wrap
    // around into range when multiplied.
    if (mb < 10 || mb > 10000)
        return fallback;
    // Megabytes are decimal: 10 gives 10000000 bytes and 10000 gives 10000000000, which no longer
    // fits 32 bits.
    return mb * 1000000;
}

std::int32_t GetWarningThresholdPercent()
{
    const std::int32_t percent = read_setting<std::int32_t>(
        15,
        [](qx_settings_group_handle g, std::int32_t* v) {
            return qx_settings_get_INT32(g, "WarningThresholdPercent", v);
        },
        __func__, kRetrieveFailure);
    // A value outside 5 to 25 is replaced by the default, not moved to the nearest bound: 26 gives
    // 15, not 25.
    return percent < 5 || percent > 25 ? 15 : percent;
}

bool GetHarmonizeRootCreationPolicySetting()
{
    return read_bool("HarmonizeRootCreationPolicy", false, __func__,
                     "Unable to get the setting value Result is %_r (%_z)",
                     "Unable to open setting handles Result is %_r (%_z)");
}

bool GetRenameAllAmbiguousFilesSetting()
{
    return read_bool("Rename all ambiguous files", true, __func__, kRetrieveFailure);
}

bool SetRenameAllAmbiguousFilesSetting(bool value)
{
    return write_bool("Rename all ambiguous files", value, __func__);
}

bool GetDeleteAllAmbiguousFilesSetting()
{
    return read_bool("Delete all ambiguous files", true, __func__, kRetrieveFailure);
}

bool SetDeleteAllAmbiguousFilesSetting(bool value)
{
    return write_bool("Delete all ambiguous files", value, __func__);
}

std::uint32_t GetAmbiguityResolutionSetting()
{
    // The stored number is returned without a range check, and the setter does not check it
    // either, so callers must expect values other than the ones they know.
    return read_u32("Ambiguity resolution", 2, __func__,
                    "Unable to read the settings value Result is %_r (%_z)");
}

bool SetAmbiguityResolutionSetting(std::uint32_t value)
{
    return write_setting(
        [value](qx_settings_group_handle g) {
            return qx_settings_set_UINT32(g, "Ambiguity resolution", value);
        },
        __func__);
}

bool GetPreserveMountStateSetting()
{
    return read_bool("Preserve mount state", true, __func__, kRetrieveFailure);
}

bool SetPreserveMountStateSetting(bool value)
{
    return write_bool("Preserve mount state", value, __func__);
}

bool GetHidePoolMembersOnMountSetting()
{
    constexpr const char* name = "Hide mounted members";
    // One pair of handles serves both the read and the possible write below. The settings folder
    // is not created here as write_setting does, so a failed open just gives the default.
    SettingsHandles handles;
    qx_result r = handles.result();
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open settings handles Result is %_r (%_z)", &r, &r);
        return true;
    }
    qx_bool value = 1;
    r = qx_settings_get_BOOL(handles.group(), name, &value);
    if (qx_is_code(r, QX_CODE_NOT_FOUND)) {
        // Stores the default so that later calls find an entry. If storing fails, the answer is
        // still true and the next call tries again.
        r = qx_settings_set_BOOL(handles.group(), name, 1);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create value Result is %_r (%_z)", &r, &r);
        return true;
    }
    // Any other failure leaves the entry alone: a value that exists but could not be read must not
    // be overwritten with true.
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, kRetrieveFailure, &r, &r);
        return true;
    }
    return value != 0;
}

bool SetHidePoolMembersOnMountSetting(bool value)
{
    // The entry is found by this text, which the getter repeats as its own literal. As with the
    // other pairs, a change to one must be made in both, or the getter no longer sees what was
    // set.
    return write_bool("Hide mounted members", value, __func__);
}

bool GetDisplayOptimizationAnalysisSetting()
{
    return read_bool("Display optimization analysis", true, __func__, kRetrieveFailure);
}

bool SetDisplayOptimizationAnalysisSetting(bool value)
{
    return write_bool("Display optimization analysis", value, __func__);
}

} // namespace VP
