// A pool disk: a placeholder block device of 512-byte blocks that stores no
// data. Reads answer zeros over exactly the blocks asked for, writes are
// accepted and dropped, and every request's completion is delivered later,
// first in, first out, on the disk's own work-loop thread. Linux has no
// storage stack above it: the disk is a record of kovabd, named by the BSD
// name of its media object ("kovabdN"), with no device node.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "qx/qx_guid.h"
#include "qx/qx_spinlock.h"
#include "vp_bd/vp_bd_properties.h"

namespace talvek::bd {

class vp_block_controller_cls;
class vp_block_device_cls;

// Answers of the disk's reports and requests.
enum class vp_bd_io_return {
    success,
    no_memory,   // a read buffer that cannot hold the transfer, or no memory for the completion
    unsupported, // eject and write-cache requests
    no_media,    // a disk smaller than one block, or one that is being torn down
};

// Direction of a request: `in` reads from the disk into the buffer, `out` writes the buffer to it.
enum class vp_bd_direction { in, out };

// The completion of one request, called on the disk's work-loop thread.
struct vp_bd_storage_completion {
    void* target;
    void (*action)(void* target, void* parameter, vp_bd_io_return status, std::uint64_t actual_byte_count);
    void* parameter;
};

// One request in flight.
struct StorageCompletionBlock {
    vp_bd_storage_completion completion;
    vp_bd_io_return status;
    std::uint64_t actual_byte_count;
};

// The completion queue and the work loop that empties it. The action runs
// with the queue open, so a completion may queue the next request.
class vp_bd_event_source_cls {
  public:
    using Action = void (*)(vp_block_device_cls* owner, StorageCompletionBlock* block);

    vp_bd_event_source_cls() = default;
    vp_bd_event_source_cls(const vp_bd_event_source_cls&) = delete;
    vp_bd_event_source_cls& operator=(const vp_bd_event_source_cls&) = delete;
    ~vp_bd_event_source_cls();

    // Starts the work loop; false when its thread cannot be made.
    bool init(vp_block_device_cls* owner, Action action);
    // Appends a block and wakes the work loop; false once stopped.
    bool addItemToQueue(std::unique_ptr<StorageCompletionBlock> block);
    // Delivers what is queued, then ends the work loop. Never from the loop itself.
    void stop();

  private:
    void work_loop();

    std::mutex gate_;
    std::condition_variable work_;
    std::deque<std::unique_ptr<StorageCompletionBlock>> queue_;
    bool stopping_ = false;
    vp_block_device_cls* owner_ = nullptr;
    Action action_ = nullptr;
    std::thread thread_;
};

class vp_block_device_cls {
  public:
    static constexpr std::uint32_t kBlockSize = 512;
    static constexpr std::uint64_t kMaxTransferBytes = 65536;
    static constexpr std::uint64_t kMaxSegments = 16;

    vp_block_device_cls() = default;
    vp_block_device_cls(const vp_block_device_cls&) = delete;
    vp_block_device_cls& operator=(const vp_block_device_cls&) = delete;
    ~vp_block_device_cls(); // free

    // The work loop, its queue and the transfer limits.
    bool init();
    // Size, an owned copy of the name, the reference-count lock and the GUID.
    bool init_with_disk(const QXGUID* guid, const char* name, std::uint64_t size);

    bool attach(vp_block_controller_cls* provider, const char* provider_name);
    void detach(vp_block_controller_cls* provider, const char* provider_name);
    // Registration builds the disk's media object, named by `bsd_name`, with
    // "BSD Name" and "Size"; the controller then hands it back with setMedia.
    vp_bd_media* registerService(const std::string& bsd_name);
    // Termination: queued completions are delivered, the work loop ends and
    // later requests fail with no_media.
    void terminate();

    vp_bd_io_return reportBlockSize(std::uint64_t* block_size);
    vp_bd_io_return reportMaxValidBlock(std::uint64_t* max_block);
    vp_bd_io_return reportMediaState(bool* media_present, bool* changed);
    vp_bd_io_return reportPollRequirements(bool* poll_required, bool* poll_expensive);
    vp_bd_io_return reportRemovability(bool* removable);
    vp_bd_io_return reportEjectability(bool* ejectable);
    vp_bd_io_return reportLockability(bool* lockable);
    vp_bd_io_return reportWriteProtection(bool* write_protected);
    vp_bd_io_return reportMaxReadTransfer(std::uint64_t block_size, std::uint64_t* max);
    vp_bd_io_return reportMaxWriteTransfer(std::uint64_t block_size, std::uint64_t* max);
    const char* getVendorString() const { return "Ardenwick"; }
    const char* getProductString() const { return "Talvek"; }
    const char* getRevisionString() const { return ""; }
    const char* getAdditionalDeviceInfoString() const { return ""; }

    vp_bd_io_return doSynchronizeCache();
    vp_bd_io_return doLockUnlockMedia(bool lock);
    vp_bd_io_return doFormatMedia(std::uint64_t byte_capacity);
    std::uint32_t doGetFormatCapacities(std::uint64_t* capacities, std::uint32_t capacities_max);
    vp_bd_io_return doEjectMedia();
    vp_bd_io_return getWriteCacheState(bool* enabled);
    vp_bd_io_return setWriteCacheState(bool enabled);

    // A request of `block_count` blocks from `block`. Reads zero the first
    // block_count x 512 bytes of `buffer`; writes leave it untouched. On
    // success the completion is queued; on failure it is never called.
    vp_bd_io_return doAsyncReadWrite(std::span<std::uint8_t> buffer, vp_bd_direction direction,
                                     std::uint64_t block, std::uint64_t block_count,
                                     const vp_bd_storage_completion& completion);

    void set_size(std::uint64_t size);
    std::uint64_t size() const { return disk_size_.load(std::memory_order_relaxed); }
    void get_disk_ref();
    std::uint32_t release_disk_ref(); // the count left
    std::uint32_t disk_refs() const;

    void setMedia(vp_bd_media* media) { media_.store(media, std::memory_order_release); }
    vp_bd_media* getMedia() const { return media_.load(std::memory_order_acquire); }
    const QXGUID* getGUID() const { return &guid_; }
    const char* getName() const { return name_ ? name_->c_str() : nullptr; }
    vp_block_controller_cls* controller() const { return controller_; }
    // The transfer limits.
    const vp_bd_property_table& properties() const { return properties_; }

    // The work loop's action: calls the request's completion and frees the block.
    static void completeRequest(vp_block_device_cls* disk, StorageCompletionBlock* block);

  private:
    bool has_media() const { return size() >= kBlockSize; }

    vp_block_controller_cls* controller_ = nullptr;
    std::atomic<std::uint64_t> disk_size_{0};
    QXGUID guid_{};
    std::unique_ptr<std::string> name_;
    std::unique_ptr<vp_bd_media> built_media_; // what registration built
    std::atomic<vp_bd_media*> media_{nullptr};
    qx_spinlock* disk_ref_cnt_lock_ = nullptr;
    std::uint32_t disk_ref_cnt_ = 0;
    std::unique_ptr<vp_bd_event_source_cls> event_source_;
    vp_bd_property_table properties_;
};

} // namespace talvek::bd
