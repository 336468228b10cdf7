// The module "cp2vfs" and the sink's life.
#include <sys/resource.h>

#include "cp/qx_vfs_compat_kpi.h"
#include "cp2vfs_sink.h"
#include "qx/qx_thread.h"

namespace {

// Prepares the process for the sink and wraps the C++ sink object in plain C calls. Scheduling the
// module registers a descriptor that names its dependencies and the function that raises the open
// file limit. Creating a sink hands out the object's C table, and the destroy and volume calls go
// from that table's context back to the same object.
const qx_init_descriptor_getter kDependencies[] = {qx_mutex_get_init_descriptor,
                                                   qx_vfs_compat_kpi_get_init_descriptor, nullptr};

// The pool keeps a folder open for every folder it has looked up: allow
// as many open files as the system lets this process have.
qx_result raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Moving the soft limit up to the hard one needs no privilege. With 1024 soft and 4096
        // hard, the process ends at 4096.
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            QX_LOG(talvek::cp2vfs::kLog, QX_LOG_WARNING, "Failed to raise the open file limit (errno %d)",
                   errno);
    }
    // A failed query or a refused raise still counts as success, so the module starts with the
    // limit it already had.
    return qx_success();
}

} // namespace

qx_init_descriptor* qx_cp2vfs_get_init_descriptor(void)
{
    static qx_init_descriptor descriptor;
    descriptor = qx_init_descriptor{"cp2vfs", raise_open_file_limit, nullptr, kDependencies};
    return &descriptor;
}

qx_result qx_cp2vfs_use(void)
{
    return qx_init_schedule_module_initialization(qx_cp2vfs_get_init_descriptor());
}

qx_result qx_cp2vfs_create_sink(qx_cp_sink** sink)
{
    if (sink == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The nothrow form gives null when memory runs out, which becomes a result code for the C
    // caller.
    auto* object = new (std::nothrow) talvek::cp2vfs::MemberSink();
    if (object == nullptr) {
        QX_LOG(talvek::cp2vfs::kLog, QX_LOG_ERROR, "Failed to allocate %zu bytes.",
               sizeof(talvek::cp2vfs::MemberSink));
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    *sink = object->c_table();
    return qx_success();
}

qx_result qx_cp2vfs_destroy_sink(qx_cp_sink* sink)
{
    if (sink == nullptr || sink->context == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The context is read as a SinkObject pointer first and only then cast down, so the compiler
    // can adjust the address between base and derived class.
    delete static_cast<talvek::cp2vfs::MemberSink*>(static_cast<talvek::cp::SinkObject*>(sink->context));
    return qx_success();
}

qx_result qx_cp2vfs_add_volume(qx_cp_sink* sink, const std::uint8_t* volume_guid, const qx_char* mount_path)
{
    if (sink == nullptr || sink->context == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* object =
        static_cast<talvek::cp2vfs::MemberSink*>(static_cast<talvek::cp::SinkObject*>(sink->context));
    return object->add_volume(volume_guid, mount_path);
}

qx_result qx_cp2vfs_remove_volume(qx_cp_sink* sink, const std::uint8_t* volume_guid)
{
    if (sink == nullptr || sink->context == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* object =
        static_cast<talvek::cp2vfs::MemberSink*>(static_cast<talvek::cp::SinkObject*>(sink->context));
    return object->remove_volume(volume_guid);
}
