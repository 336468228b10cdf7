// poolinfo: what the tool shows of one pool and its members, gathered from
// the service step by step; the first failing step names the error.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace VP_CLI {

class PoolInfo {
  public:
    struct Member {
        wxString name;
        wxString mount_location;
        wxString affinity;
        std::uint32_t priority = 0;
        std::uint32_t soft_limit = 0;
        std::uint32_t optimization_limit = 0;
    };

    // Reads everything of `pool`; IsOk tells whether every step succeeded.
    explicit PoolInfo(void* pool);
    bool IsOk() const { return error.empty(); }

    wxString name;
    wxString status; // "mounted" or "dismounted", maybe with the busy state
    wxString preferred_mount_location;
    wxString current_mount_location;
    std::vector<Member> members;
    wxString error; // the first failure's text

  private:
    bool Read(void* pool);
    bool PushInfoForMember(void* member);
    void NormalizeMountPath();
};

// The poolinfo command: the pool named exactly `name`, printed.
bool DisplayPoolInfo(const wxString& name);

} // namespace VP_CLI
