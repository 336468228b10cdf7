// Product settings: domain "talvek", group "global". Each accessor opens the
// domain and group, reads or writes one entry and closes both; nothing is
// cached, so a value written by one program is seen by the next call in any.
// Getters never fail: they answer their default. Setters answer whether the
// value was written.
#pragma once

#include <cstdint>

#include "qx/qx_settings.h"

namespace VP {

qx_result GetDomainAndGroupHandlesForSettings(qx_settings_domain_handle* domain,
                                              qx_settings_group_handle* group);

bool GetVerboseDrivePollingSetting();
std::uint32_t GetServiceLoggingSettings();
std::uint32_t GetUILoggingSettings();
std::uint32_t GetLastAccessTimeGranularitySetting();
std::uint64_t GetWarningThresholdMB(); // in bytes
std::int32_t GetWarningThresholdPercent();
bool GetHarmonizeRootCreationPolicySetting();

bool GetRenameAllAmbiguousFilesSetting();
bool SetRenameAllAmbiguousFilesSetting(bool value);
bool GetDeleteAllAmbiguousFilesSetting();
bool SetDeleteAllAmbiguousFilesSetting(bool value);
std::uint32_t GetAmbiguityResolutionSetting();
bool SetAmbiguityResolutionSetting(std::uint32_t value);
bool GetPreserveMountStateSetting();
bool SetPreserveMountStateSetting(bool value);
// A missing entry is written with true.
bool GetHidePoolMembersOnMountSetting();
bool SetHidePoolMembersOnMountSetting(bool value);
bool GetDisplayOptimizationAnalysisSetting();
bool SetDisplayOptimizationAnalysisSetting(bool value);

} // namespace VP
