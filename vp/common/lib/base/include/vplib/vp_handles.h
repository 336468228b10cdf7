// Pool and member handles: opaque 8-byte names the service gives out for its
// pool and member records. Clients and the RPC layer never look inside one;
// the service validates every handle it receives.
#pragma once

#include <vector>

struct vp_pool_record;
struct vp_member_record;

typedef vp_pool_record* VP_POOL_HANDLE;
typedef vp_member_record* VP_MEMBER_HANDLE;

static_assert(sizeof(VP_POOL_HANDLE) == 8 && sizeof(VP_MEMBER_HANDLE) == 8, "handles travel as 8 bytes");

// The member list that CheckPoolMembersOwners fills.
typedef std::vector<VP_MEMBER_HANDLE> VP_MEMBER_HANDLE_LIST;
