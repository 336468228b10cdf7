// The service's bodies for the RPC stubs: every operation whose body the
// service has; the others stay null (the stub answers QX_CODE_NOT_IMPLEMENTED).
#pragma once

#include "vplib/vp_service_rpc.h"

vp_service_bodies vp_GetServiceBodies();
// Fills vp_g_service_bodies, which the service's server calls. Run once at
// start-up, before the server is made.
void vp_InstallServiceBodies();
