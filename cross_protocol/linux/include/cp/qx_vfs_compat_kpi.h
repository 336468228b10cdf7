// The module "VFS compat KPI". Where the design reads kernel functions out of
// the kernel image, the file system on Linux calls the system's own
// interfaces from user space: the module has nothing to resolve and starts
// at once. It stays so that the modules that depend on it (the VFS bridge,
// the member sink) keep their start order.
#pragma once

#include "qx/qx_init.h"
#include "qx/qx_result.h"

qx_init_descriptor* qx_vfs_compat_kpi_get_init_descriptor(void);
qx_result qx_vfs_compat_kpi_use(void);
qx_result qx_vfs_compat_kpi_init(void);
