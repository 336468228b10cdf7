// C tables over C++ sink objects.
#include "cp/qx_cp_sink_object.h"

#include <new>

#include "qx/qx_memory.h"

namespace talvek::cp {
namespace {

// Reverses the conversion made in table(). A void pointer must come back through the type it was
// made from, so a context set from a different base or derived pointer would give a wrong object
// address here.
SinkObject* sink_of(void* context)
{
    return static_cast<SinkObject*>(context);
}
// Kept apart from sink_of because allocate_table stores an EattrSinkObject pointer. Even for an
// object that also is a SinkObject, the two base addresses may differ, so the casts are not
// interchangeable.
EattrSinkObject* eattr_of(void* context)
{
    return static_cast<EattrSinkObject*>(context);
}

} // namespace

// Builds a C table whose entries lead back into this object. The table is returned by value and
// carries a bare pointer, so the object must outlive every copy of it and must not move.
qx_cp_sink SinkObject::table()
{
    // Value-initialised, so an entry that is added to the struct but not assigned below is null
    // instead of indeterminate.
    qx_cp_sink t{};
    t.context = this;
    // The lambdas capture nothing, which is what lets them convert to plain function pointers. The
    // object comes in through c instead, and the remaining arguments are passed on in the same
    // order.
    t.get_extension = [](void* c, const qx_char* name, void** table) {
        return sink_of(c)->get_extension(name, table);
    };
    t.volume_connect = [](void* c, const std::uint8_t* guid, qx_cp_context call, const std::uint8_t* machine,
                          qx_cp_volume_handle* volume, qx_cp_vol_properties** properties) {
        return sink_of(c)->volume_connect(guid, call, machine, volume, properties);
    };
    t.volume_disconnect = [](void* c, qx_cp_volume_handle volume, qx_cp_context call) {
        return sink_of(c)->volume_disconnect(volume, call);
    };
    t.volume_check_extension = [](void* c, qx_cp_volume_handle volume, const qx_char* name) {
        return sink_of(c)->volume_check_extension(volume, name);
    };
    // The record comes back through a pointer to a pointer, so the sink supplies the memory.
    // qx_cp_vol_attr_allocate produces a record of this type.
    t.get_vol_attr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_vol_attr** record) {
        return sink_of(c)->get_vol_attr(volume, call, record);
    };
    t.set_vol_attr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t selector,
                        const qx_cp_vol_attr* record) {
        return sink_of(c)->set_vol_attr(volume, call, selector, record);
    };
    // The new handle is written through the second last argument, while parent is an input. Both
    // are forwarded as they are, so any check for null belongs to the method.
    t.open = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                std::uint32_t flags, qx_cp_handle* handle,
                qx_cp_handle parent) { return sink_of(c)->open(volume, call, name, flags, handle, parent); };
    t.close = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) {
        return sink_of(c)->close(volume, call, handle);
    };
    // Unlike open, this entry has no handle output, so success alone gives the caller nothing to
    // read, write or close.
    t.create = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                  std::uint32_t kind,
                  qx_cp_handle parent) { return sink_of(c)->create(volume, call, name, kind, parent); };
    t.remove = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) {
        return sink_of(c)->remove(volume, call, handle);
    };
    // The descriptor is not const here, unlike in write, so a sink can fill in its type and
    // address, as qx_cp_buffer_acquire does.
    t.read = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle) {
        return sink_of(c)->read(volume, call, offset, buffer, bytes_read, handle);
    };
    t.write = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                 const qx_cp_buffer* buffer,
                 qx_cp_handle handle) { return sink_of(c)->write(volume, call, offset, buffer, handle); };
    // The sink supplies the record, as with get_vol_attr. qx_cp_attr_allocate yields one, with a
    // special form for this call.
    t.get_attr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                    qx_cp_handle handle) { return sink_of(c)->get_attr(volume, call, record, handle); };
    t.set_attr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                    const qx_cp_attr* record,
                    qx_cp_handle handle) { return sink_of(c)->set_attr(volume, call, mask, record, handle); };
    // Count, size and buffer are the same three outputs that qx_cp_attr_list_release fills, so a
    // sink can collect its entries in a list and hand them over here.
    t.enumerate = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                     std::uint64_t* size, void** buffer, qx_cp_handle handle) {
        return sink_of(c)->enumerate(volume, call, count, size, buffer, handle);
    };
    t.rewind = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) {
        return sink_of(c)->rewind(volume, call, handle);
    };
    // The object's handle and new_parent have the same type, so the compiler would not notice if
    // they were swapped. The object comes first.
    t.rename = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                  std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent) {
        return sink_of(c)->rename(volume, call, new_name, flags, handle, new_parent);
    };
    return t;
}

// The fallback for a sink without extensions. It does not write the table pointer, so a caller has
// to test the result before using it.
qx_result SinkObject::get_extension(const qx_char*, void**)
{
    return qx_error(QX_CODE_GENERIC);
}
// This and the other fallbacks below ignore their arguments and leave the outputs unwritten. A
// caller that goes on after the error would read whatever its own variables held before.
qx_result SinkObject::volume_connect(const std::uint8_t*, qx_cp_context, const std::uint8_t*,
                                     qx_cp_volume_handle*, qx_cp_vol_properties**)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::volume_disconnect(qx_cp_volume_handle, qx_cp_context)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
// Answers with the generic error, like get_extension, and not with the not-implemented code of its
// neighbours. A caller that compares codes has to expect both.
qx_result SinkObject::volume_check_extension(qx_cp_volume_handle, const qx_char*)
{
    return qx_error(QX_CODE_GENERIC);
}
qx_result SinkObject::get_vol_attr(qx_cp_volume_handle, qx_cp_context, qx_cp_vol_attr**)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::set_vol_attr(qx_cp_volume_handle, qx_cp_context, std::uint32_t, const qx_cp_vol_attr*)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::open(qx_cp_volume_handle, qx_cp_context, const qx_char*, std::uint32_t, qx_cp_handle*,
                           qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::close(qx_cp_volume_handle, qx_cp_context, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::create(qx_cp_volume_handle, qx_cp_context, const qx_char*, std::uint32_t, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::remove(qx_cp_volume_handle, qx_cp_context, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
// Neither the descriptor nor bytes_read is touched, so a caller that passes bytes_read on to
// qx_cp_buffer_settle must have set it to zero itself.
qx_result SinkObject::read(qx_cp_volume_handle, qx_cp_context, std::uint64_t, qx_cp_buffer*, std::uint64_t*,
                           qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::write(qx_cp_volume_handle, qx_cp_context, std::uint64_t, const qx_cp_buffer*,
                            qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::get_attr(qx_cp_volume_handle, qx_cp_context, qx_cp_attr**, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::set_attr(qx_cp_volume_handle, qx_cp_context, std::uint32_t, const qx_cp_attr*,
                               qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
// No buffer is produced, so after this error there is nothing for the caller to free.
qx_result SinkObject::enumerate(qx_cp_volume_handle, qx_cp_context, std::uint32_t*, std::uint64_t*, void**,
                                qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::rewind(qx_cp_volume_handle, qx_cp_context, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result SinkObject::rename(qx_cp_volume_handle, qx_cp_context, const qx_char*, std::uint32_t, qx_cp_handle,
                             qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

// Puts the extended attribute table in a block of its own from qx_memory_allocate. No pointer to
// it is kept here, so the block belongs to the receiver, while the object behind it must live for
// as long as the table is used.
qx_result EattrSinkObject::allocate_table(void** table)
{
    if (table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* block = nullptr;
    const qx_result r = qx_memory_allocate(&block, sizeof(qx_cp_eattr_sink));
    if (qx_failed(r))
        return r;
    // The block is raw memory. Constructing the table in place starts its lifetime and clears the
    // entries that are not assigned below.
    auto* t = new (block) qx_cp_eattr_sink{};
    // Stored as an EattrSinkObject pointer, the type eattr_of casts back to.
    t->context = this;
    // Here value and size are both pointers, so the method can report through them. In set_eattr
    // the same two are plain integers.
    t->get_eattr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle, std::uint64_t* size) {
        return eattr_of(c)->get_eattr(volume, call, name, memtype, value, handle, size);
    };
    t->set_eattr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size) {
        return eattr_of(c)->set_eattr(volume, call, name, memtype, value, handle, size);
    };
    // There is no count output, unlike in the object enumerate. Only the buffer and its size are
    // passed.
    t->enumerate_eattr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t* buffer,
                            std::uint64_t* size, qx_cp_handle handle) {
        return eattr_of(c)->enumerate_eattr(volume, call, buffer, size, handle);
    };
    t->remove_eattr = [](void* c, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                         qx_cp_handle handle) {
        return eattr_of(c)->remove_eattr(volume, call, name, handle);
    };
    *table = t;
    return r;
}

// The fallbacks of this table also only report that they are not implemented. The value and size
// behind the pointers keep what the caller put there.
qx_result EattrSinkObject::get_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char*, qx_memtype,
                                     std::uint64_t*, qx_cp_handle, std::uint64_t*)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result EattrSinkObject::set_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char*, qx_memtype,
                                     std::uint64_t, qx_cp_handle, std::uint64_t)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result EattrSinkObject::enumerate_eattr(qx_cp_volume_handle, qx_cp_context, std::uint64_t*, std::uint64_t*,
                                           qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
qx_result EattrSinkObject::remove_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char*, qx_cp_handle)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

} // namespace talvek::cp
