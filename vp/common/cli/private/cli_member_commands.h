// The commands on a pool's members: volumeadd (a mounted volume becomes the
// lowest-priority member), volumeremove and volumepriority (members named by
// priority, kept consecutive from 1).
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace VP_CLI {

// Limits of -1 take the strategy's defaults.
bool AddVolume(const wxString& pool_name, const wxString& path, int soft_limit, int optimization_limit,
               const std::vector<wxString>& file_types);
bool RemoveVolume(const wxString& pool_name, const wxString& priority);
bool ChangePriority(const wxString& pool_name, const wxString& current, const wxString& wanted);

// A volume named on the command line: an absolute mount path (one final "/"
// dropped) or a bare name under <root>/Volumes, which must be a poolable
// volume's mount path exactly. False with `error` set otherwise.
bool ResolveVolumePath(const wxString& path, std::uint32_t& type, wxString& mount_path,
                       wxString& displayed_name, wxString& device_name, wxString& error);
// Fills in the defaults; true when both limits lie in 5 to 95 and in the
// order the strategy needs.
bool ValidateVolumeLimits(std::uint32_t strategy, int& soft_limit, int& optimization_limit);
// Preset names become their extensions; the result is the affinity text.
bool ProcessAffinities(const std::vector<wxString>& file_types, wxString& affinity);
// The first default colour that no other member of `pool` uses.
wxString GetUnusedDefaultColourForPoolAsString(void* pool, void* new_member);

} // namespace VP_CLI
