// C++ side of the sink interface: implement a sink (or a fake of one) as a
// class and hand out its C table.
//
//   class MemorySink : public talvek::cp::SinkObject {
//       qx_result open(...) override { ... }
//   };
//   MemorySink s;
//   qx_cp_sink table = s.table();   // context = &s, every slot set
//
// Operations that a class does not override answer failure QX_CODE_NOT_IMPLEMENTED
// ("Function not implemented"); get_extension and volume_check_extension
// answer failure QX_CODE_GENERIC (not supported), as the interface prescribes for an
// unknown name. Objects must outlive every table made from them.
#pragma once

#include "cp/qx_cp_sink.h"

namespace talvek::cp {

class SinkObject {
  public:
    virtual ~SinkObject() = default;

    // The C table whose context is this object.
    qx_cp_sink table();

    virtual qx_result get_extension(const qx_char* name, void** table);
    virtual qx_result volume_connect(const std::uint8_t* volume_guid, qx_cp_context call,
                                     const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                     qx_cp_vol_properties** properties);
    virtual qx_result volume_disconnect(qx_cp_volume_handle volume, qx_cp_context call);
    virtual qx_result volume_check_extension(qx_cp_volume_handle volume, const qx_char* name);
    virtual qx_result get_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_vol_attr** record);
    virtual qx_result set_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t selector,
                                   const qx_cp_vol_attr* record);
    virtual qx_result open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent);
    virtual qx_result close(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    virtual qx_result create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                             std::uint32_t kind, qx_cp_handle parent);
    virtual qx_result remove(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    virtual qx_result read(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                           qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle);
    virtual qx_result write(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                            const qx_cp_buffer* buffer, qx_cp_handle handle);
    virtual qx_result get_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                               qx_cp_handle handle);
    virtual qx_result set_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                               const qx_cp_attr* record, qx_cp_handle handle);
    virtual qx_result enumerate(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                                std::uint64_t* size, void** buffer, qx_cp_handle handle);
    virtual qx_result rewind(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    virtual qx_result rename(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                             std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent);
};

class EattrSinkObject {
  public:
    virtual ~EattrSinkObject() = default;

    // A table allocated for the caller of get_extension("eattr") (freed with
    // qx_memory_deallocate); its context is this object.
    qx_result allocate_table(void** table);

    virtual qx_result get_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                                qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                                std::uint64_t* size);
    virtual qx_result set_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                                qx_memtype memtype, std::uint64_t value, qx_cp_handle handle,
                                std::uint64_t size);
    virtual qx_result enumerate_eattr(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t* buffer,
                                      std::uint64_t* size, qx_cp_handle handle);
    virtual qx_result remove_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                                   qx_cp_handle handle);
};

} // namespace talvek::cp
