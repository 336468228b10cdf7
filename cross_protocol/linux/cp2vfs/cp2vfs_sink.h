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
    qx_xkpi_fd root; // the mount path's folder, open for the record's life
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

  private:
    qx_cp_sink table_{};
    std::mutex lock_; // the list and every record's connection count
    std::list<std::unique_ptr<MemberVolume>> volumes_;
};

MemberVolume* volume_of(qx_cp_volume_handle volume);

} // namespace talvek::cp2vfs
