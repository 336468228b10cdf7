// The member sink's insides: its member-volume list and its operations.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink_object.h"
#include "cp/qx_xkpi_fd.h"
#include "qx/qx_log.h"

namespace talvek::cp2vfs {

inline constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// Capability bits of a member, set (never cleared) by every connect.
inline constexpr std::uint64_t kCapSymlinks = 0x1;

struct MemberVolume {
    std::array<std::uint8_t, 16> guid{};
    std::uint64_t capabilities = 0;
    qx_xkpi_fd root;             // the mount path's folder, open for the record's life
    std::uint64_t root_type = 0; // statfs's f_type of the root's file system; 0: not known
    std::uint32_t connections = 0;
};

// The volume properties flags and type name of the file system `root` is on.
struct MemberKind {
    std::uint32_t flags = 0;
    bool symlinks = true;
    std::string type;
};
// Type from /proc/self/mountinfo (by the mount's id), flags from a table of
// Linux types and the root's casefold flag; read-only from ST_RDONLY.
qx_result member_kind(int root, MemberKind* kind);

class MemberSink final : public talvek::cp::SinkObject, private talvek::cp::EattrSinkObject {
  public:
    MemberSink();
    ~MemberSink() override;

    qx_cp_sink* c_table() { return &table_; }

    qx_result add_volume(const std::uint8_t* guid, const qx_char* mount_path);
    qx_result remove_volume(const std::uint8_t* guid);

    qx_result get_extension(const qx_char* name, void** table) override;
    qx_result volume_connect(const std::uint8_t* volume_guid, qx_cp_context call,
                             const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                             qx_cp_vol_properties** properties) override;
    qx_result volume_disconnect(qx_cp_volume_handle volume, qx_cp_context call) override;
    qx_result volume_check_extension(qx_cp_volume_handle volume, const qx_char* name) override;
    qx_result get_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_vol_attr** record) override;
    qx_result set_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t selector,
                           const qx_cp_vol_attr* record) override;
    qx_result open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t flags,
                   qx_cp_handle* handle, qx_cp_handle parent) override;
    qx_result close(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t kind,
                     qx_cp_handle parent) override;
    qx_result remove(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result read(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset, qx_cp_buffer* buffer,
                   std::uint64_t* bytes_read, qx_cp_handle handle) override;
    qx_result write(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                    const qx_cp_buffer* buffer, qx_cp_handle handle) override;
    qx_result get_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                       qx_cp_handle handle) override;
    qx_result set_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                       const qx_cp_attr* record, qx_cp_handle handle) override;
    qx_result enumerate(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                        std::uint64_t* size, void** buffer, qx_cp_handle handle) override;
    qx_result rewind(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result rename(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                     std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent) override;

  private:
    qx_result get_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                        std::uint64_t* size) override;
    qx_result set_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        qx_memtype memtype, std::uint64_t value, qx_cp_handle handle,
                        std::uint64_t size) override;
    qx_result enumerate_eattr(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t* buffer,
                              std::uint64_t* size, qx_cp_handle handle) override;
    qx_result remove_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_cp_handle handle) override;

    qx_cp_sink table_{};
    std::mutex lock_; // the list and every record's connection count
    std::list<std::unique_ptr<MemberVolume>> volumes_;
};

MemberVolume* volume_of(qx_cp_volume_handle volume);

inline qx_xkpi_fd* descriptor_of(qx_cp_handle handle)
{
    return static_cast<qx_xkpi_fd*>(handle.object);
}

// The result of a member error on `fd`: QX_CODE_STALE when the object is gone.
qx_result gone_or(qx_xkpi_fd* fd, int error);
// The "posix" attribute record of a statx.
void posix_record_of(const struct statx& st, std::uint8_t* record);
// Hands the statx the descriptor's open read to the caller who asked (key
// 305), and forgets it either way.
void hand_on_seen(qx_xkpi_fd* fd, qx_cp_context call);

// A new "posix" table for the caller (cp/qx_cp_posix.h).
qx_result allocate_posix_table(void** table);

// Moves `size` bytes between plain memory and a buffer of memory type 201
// (an address), 203 (a qx_uio) or 10001 (a memory vector's cursor).
qx_result copy_to_typed(qx_memtype type, std::uint64_t address, const void* data, std::uint64_t size);
qx_result copy_from_typed(qx_memtype type, std::uint64_t address, void* data, std::uint64_t size);

} // namespace talvek::cp2vfs

// 1 in *flag when the object behind the descriptor is gone from its member:
// its name no longer leads to it. Any other answer (no permission, an I/O
// error, a missing birth time) is no proof of that.
qx_result qx_cp2vfs_is_file_deleted(qx_xkpi_fd* fd, std::uint32_t* flag);
// Fills a qx_cp_attr in `buffer`; with a name (without_name 0) the buffer
// must hold QX_CP_ATTR_GET_ALLOCATION bytes, else QX_CODE_OUT_OF_RANGE.
qx_result qx_cp2vfs_get_attr_helper(qx_xkpi_fd* fd, std::uint32_t without_name, void* buffer,
                                    std::uint64_t size);

namespace talvek::cp2vfs {

} // namespace talvek::cp2vfs
