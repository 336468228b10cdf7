// The module "VFS compat KPI": no kernel functions to find on Linux.
#include "cp/qx_vfs_compat_kpi.h"

qx_result qx_vfs_compat_kpi_init(void)
{
    return qx_success();
}

qx_init_descriptor* qx_vfs_compat_kpi_get_init_descriptor(void)
{
    static qx_init_descriptor descriptor;
    descriptor = qx_init_descriptor{"VFS compat KPI", qx_vfs_compat_kpi_init, nullptr, nullptr};
    return &descriptor;
}

qx_result qx_vfs_compat_kpi_use(void)
{
    return qx_init_schedule_module_initialization(qx_vfs_compat_kpi_get_init_descriptor());
}
