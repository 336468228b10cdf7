// What the client API's sources share: the contexts, text copies that free
// (and, for secrets, wipe) themselves, and the log call of category vplib.
#pragma once

#include <wx/string.h>

#include <cstring>
#include <string.h>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_strings.h"

namespace talvek::vplib::client {

#define VP_CLIENT_LOG(level, function, ...) QX_LOG_FN(QX_LOG_CAT_VPLIB, level, function, __VA_ARGS__)

inline qx_rpc_parameters* ctx()
{
    return VP::g_hServiceRpcContext;
}
inline VP_POOL_HANDLE pool_of(void* h)
{
    return static_cast<VP_POOL_HANDLE>(h);
}
inline VP_MEMBER_HANDLE member_of(void* h)
{
    return static_cast<VP_MEMBER_HANDLE>(h);
}

// A UTF-8 copy of a wxString in runtime memory; a secret copy is overwritten
// with zeros before it is freed.
class Text {
  public:
    explicit Text(bool secret = false) : secret_(secret) {}
    ~Text() { reset(); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    bool from(const wxString& s)
    {
        reset();
        return VP::ConvertStringFrom_wxString_To_qx_char(s, &p_);
    }
    const qx_char* get() const { return p_; }
    void reset()
    {
        if (p_ != nullptr) {
            if (secret_)
                explicit_bzero(p_, std::strlen(p_));
            qx_memory_deallocate(p_);
            p_ = nullptr;
        }
    }

  private:
    qx_char* p_ = nullptr;
    bool secret_;
};

// A string the service handed out, freed on leaving.
struct Owned {
    qx_char* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned()
    {
        if (p != nullptr)
            qx_memory_deallocate(p);
    }
};

} // namespace talvek::vplib::client
