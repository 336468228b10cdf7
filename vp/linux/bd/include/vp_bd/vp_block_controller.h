// The placeholder-disk registry of kovabd: one pool disk per pool GUID,
// counted by references (creations minus destructions), named "kovabdN"
// with N the smallest number no live disk holds. Every operation runs under
// one mutex; calls arrive on the kernel-call server's threads. With a
// records file, every change is written to it and init reads it back, so
// the disks outlive a crash of the process (vp_bd_disk_records.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "vp_bd/vp_block_device.h"

namespace talvek::bd {

class vp_block_controller_cls {
  public:
    // The BSD names of pool disks start with this word.
    static constexpr const char* kBsdNamePrefix = "kovabd";

    vp_block_controller_cls() = default;
    vp_block_controller_cls(const vp_block_controller_cls&) = delete;
    vp_block_controller_cls& operator=(const vp_block_controller_cls&) = delete;
    ~vp_block_controller_cls(); // free: destroys the disks still held

    // Reads the disks back from `records_path` when given (a missing file
    // holds none); the changes made by calls are written there from now on.
    bool init(std::string records_path = {});
    // Serves the kernel calls 301-308 on talvek_kovabd.lpc; false when that fails.
    bool start();
    void stop();

    // QX_CODE_GENERIC when made or already there (a second name or size is ignored);
    // failure 0 when a new disk cannot be set up.
    qx_result create_disk(const QXGUID* guid, const char* name, std::uint64_t size);
    // 31 the last reference went and the disk with it, 32 references remain,
    // 3 without the failure bit when no disk has the GUID.
    qx_result destroy_disk(const QXGUID* guid);
    // The BSD name, zero-filled to `capacity`; failure QX_CODE_VOLUME_NOT_FOUND no disk, failure 0
    // no BSD name, failure QX_CODE_BUFFER_TOO_SMALL when `capacity` cannot hold it and its NUL.
    qx_result get_bsdname(const QXGUID* guid, char* out, std::uint32_t capacity);
    qx_result get_device_count(std::uint32_t* out);
    // QX_CODE_YES when a pool disk has this BSD name, else QX_CODE_NO.
    qx_result is_vp_disk(const char* bsd_name);
    // Failure 0 when no pool disk has this BSD name.
    qx_result get_guid_by_bsdname(const char* bsd_name, QXGUID* out);
    // The volume name, at most capacity - 1 bytes, zero-filled; failure 0 no
    // such disk, failure QX_CODE_BUFFER_TOO_SMALL for a capacity of 0.
    qx_result get_diskname(const char* bsd_name, char* out, std::uint32_t capacity);
    // Failure QX_CODE_VOLUME_NOT_FOUND when no disk has the GUID.
    qx_result set_disksize(const QXGUID* guid, std::uint64_t size);

    // The search by BSD name; either output may be null.
    bool check_disk_and_get_info(const char* bsd_name, QXGUID* guid, char* name, std::uint32_t capacity);

    // Runs `visit` on the disk of `guid` under the registry's lock (for
    // tests and diagnostics); false when there is none.
    template <typename Visit> bool with_disk(const QXGUID* guid, Visit&& visit)
    {
        std::lock_guard guard(disks_lock_);
        auto found = disks_.find(key_of(guid));
        if (found == disks_.end())
            return false;
        visit(*found->second);
        return true;
    }

  private:
    using Key = std::string;
    static Key key_of(const QXGUID* guid);
    // Caller holds disks_lock_.
    std::string next_bsd_name() const;
    // A new disk in the registry with one reference, or null.
    vp_block_device_cls* add_disk_locked(const QXGUID* guid, const char* name, std::uint64_t size,
                                         const std::string& bsd_name);
    void restore_records();
    void read_back_records();
    // Writes the registry to the records file, if there is one.
    void save_records_locked();
    bool check_locked(const char* bsd_name, QXGUID* guid, char* name, std::uint32_t capacity);

    std::mutex disks_lock_;
    std::map<Key, std::unique_ptr<vp_block_device_cls>> disks_;
    bool serving_ = false;
    std::string records_path_;
};

} // namespace talvek::bd
