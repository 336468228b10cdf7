// The module "inmem object id map": no state of its own (the hash table is
// built at compile time); it exists so that start-up orders it after the
// read-write locks it uses.
#include "cp/object_id_map.h"
#include "qx/qx_init.h"
#include "qx/qx_rwlock.h"

namespace {

const qx_init_descriptor_getter kDependencies[] = {qx_rwlock_get_init_descriptor, nullptr};

} // namespace

qx_init_descriptor* qx_object_id_map_get_init_descriptor(void)
{
    static qx_init_descriptor descriptor;
    descriptor = qx_init_descriptor{"inmem object id map", nullptr, nullptr, kDependencies};
    return &descriptor;
}

qx_result qx_object_id_map_use(void)
{
    return qx_init_schedule_module_initialization(qx_object_id_map_get_init_descriptor());
}
