// The null handle, extension names and calls through a sink table.
#include <cstring>

#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_sink.h"

// Gives callers one function per sink operation, so they need not test the function table
// themselves. Each wrapper hands its arguments to the matching slot, with the sink's stored
// context put in front, and returns the slot's result unchanged. Only the table and slot pointers
// are checked: handles, names and output pointers reach the implementation as they came. Beside
// the wrappers stand the all-zero handle and the mapping from an extension name to its flag.
const qx_cp_handle qx_g_handle_invalid_value = {0, 0, 0, nullptr};

// Compares whole names, so case matters and a prefix does not match. Null and unknown names both
// give 0, which a caller cannot tell apart.
std::uint8_t qx_cp_extension_flag(const qx_char* name)
{
    if (name == nullptr)
        return 0;
    if (std::strcmp(name, QX_CP_EXTENSION_MAC) == 0)
        return QX_CP_EXTENSION_FLAG_MAC;
    if (std::strcmp(name, QX_CP_EXTENSION_EATTR) == 0)
        return QX_CP_EXTENSION_FLAG_EATTR;
    if (std::strcmp(name, QX_CP_EXTENSION_STREAM) == 0)
        return QX_CP_EXTENSION_FLAG_STREAM;
    if (std::strcmp(name, QX_CP_EXTENSION_SYMLINK) == 0)
        return QX_CP_EXTENSION_FLAG_SYMLINK;
    if (std::strcmp(name, QX_CP_EXTENSION_POSIX) == 0)
        return QX_CP_EXTENSION_FLAG_POSIX;
    return 0;
}

// A missing table or slot answers "Function not implemented" instead of
// jumping through a null pointer.
#define QX_CP_CALL(slot, ...)                                                                                \
    do {                                                                                                     \
        if (sink == nullptr || sink->slot == nullptr)                                                        \
            return qx_error(QX_CODE_NOT_IMPLEMENTED);                                                        \
        return sink->slot(sink->context, __VA_ARGS__);                                                       \
    } while (0)

qx_result qx_cp_get_extension(const qx_cp_sink* sink, const qx_char* name, void** table)
{
    // The macro uses the parameter named `sink` and returns on both of its paths. A new wrapper
    // must keep that name and can do nothing after the call.
    QX_CP_CALL(get_extension, name, table);
}

qx_result qx_cp_volume_connect(const qx_cp_sink* sink, const std::uint8_t* volume_guid, qx_cp_context call,
                               const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                               qx_cp_vol_properties** properties)
{
    // `volume` is a pointer here, while later calls take the handle by value. If the slot is
    // missing, neither *volume nor *properties is written.
    QX_CP_CALL(volume_connect, volume_guid, call, machine_guid, volume, properties);
}

qx_result qx_cp_volume_disconnect(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call)
{
    QX_CP_CALL(volume_disconnect, volume, call);
}

qx_result qx_cp_volume_check_extension(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                       const qx_char* name)
{
    // This slot takes no call context, unlike connect and disconnect.
    QX_CP_CALL(volume_check_extension, volume, name);
}

qx_result qx_cp_get_vol_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                             qx_cp_vol_attr** record)
{
    QX_CP_CALL(get_vol_attr, volume, call, record);
}

qx_result qx_cp_set_vol_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                             std::uint32_t selector, const qx_cp_vol_attr* record)
{
    QX_CP_CALL(set_vol_attr, volume, call, selector, record);
}

qx_result qx_cp_open(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                     const qx_char* name, std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent)
{
    // `handle` is the output and `parent` an input passed by value. With a missing slot *handle
    // keeps its old contents, so check the result before using it.
    QX_CP_CALL(open, volume, call, name, flags, handle, parent);
}

qx_result qx_cp_close(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                      qx_cp_handle handle)
{
    // The handle goes by value, so the caller's own copy still holds the old contents afterwards.
    QX_CP_CALL(close, volume, call, handle);
}

qx_result qx_cp_create(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       const qx_char* name, std::uint32_t kind, qx_cp_handle parent)
{
    // Unlike open, this has no handle pointer among its arguments.
    QX_CP_CALL(create, volume, call, name, kind, parent);
}

qx_result qx_cp_remove(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       qx_cp_handle handle)
{
    QX_CP_CALL(remove, volume, call, handle);
}

qx_result qx_cp_read(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                     std::uint64_t offset, qx_cp_buffer* buffer, std::uint64_t* bytes_read,
                     qx_cp_handle handle)
{
    // The byte count comes back apart from the result, and *bytes_read is not touched when the
    // slot is missing.
    QX_CP_CALL(read, volume, call, offset, buffer, bytes_read, handle);
}

qx_result qx_cp_write(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                      std::uint64_t offset, const qx_cp_buffer* buffer, qx_cp_handle handle)
{
    // The buffer is const and there is no counter as in read, so the signature reports a write
    // through its result alone.
    QX_CP_CALL(write, volume, call, offset, buffer, handle);
}

qx_result qx_cp_get_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                         qx_cp_attr** record, qx_cp_handle handle)
{
    QX_CP_CALL(get_attr, volume, call, record, handle);
}

qx_result qx_cp_set_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                         std::uint32_t mask, const qx_cp_attr* record, qx_cp_handle handle)
{
    QX_CP_CALL(set_attr, volume, call, mask, record, handle);
}

qx_result qx_cp_enumerate(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                          std::uint32_t* count, std::uint64_t* size, void** buffer, qx_cp_handle handle)
{
    // A missing slot leaves *count, *size and *buffer as they were, so they mean nothing until the
    // result has been checked.
    QX_CP_CALL(enumerate, volume, call, count, size, buffer, handle);
}

qx_result qx_cp_rewind(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       qx_cp_handle handle)
{
    QX_CP_CALL(rewind, volume, call, handle);
}

qx_result qx_cp_rename(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                       qx_cp_handle new_parent)
{
    // The object being renamed comes first and its new parent second. Both have the same type, so
    // the compiler cannot catch a swap.
    QX_CP_CALL(rename, volume, call, new_name, flags, handle, new_parent);
}
