// The process-wide registry and its C-style entry points.
#include "init_registry.h"

using talvek::qx::modules::ModuleRegistry;

namespace {

// The modules every program gets, in scheduling order.
const qx_init_descriptor_getter k_always_present[] = {
    qx_spinlock_get_init_descriptor,
    qx_mutex_get_init_descriptor,
    qx_memvec_get_init_descriptor,
    qx_log_get_init_descriptor,
};

ModuleRegistry& registry()
{
    static ModuleRegistry instance{k_always_present};
    return instance;
}

} // namespace

qx_result qx_init_schedule_module_initialization(qx_init_descriptor* descriptor)
{
    return registry().schedule(descriptor);
}

qx_result qx_init(void)
{
    return registry().init();
}

qx_result qx_cleanup(void)
{
    return registry().cleanup();
}
