// The pool disk and its completion queue.
#include "vp_bd/vp_block_device.h"
#include "qx/qx_allocation_guard.h"
#include "qx/qx_memory.h"

#include <cstring>
#include <new>
#include <system_error>

#include "qx/qx_log.h"

namespace talvek::bd {

namespace {

const char* truth_text(bool value)
{
    return value ? "TRUE" : "FALSE";
}

} // namespace

// ---- completion queue -------------------------------------------------------

vp_bd_event_source_cls::~vp_bd_event_source_cls()
{
    stop();
}

// Owner and action are stored before the thread starts, since the loop reads them without taking
// the lock for it. The owner is kept as a bare pointer and has to outlive the thread. False means
// that no thread could be started.
bool vp_bd_event_source_cls::init(vp_block_device_cls* owner, Action action)
{
    owner_ = owner;
    action_ = action;
    try {
        thread_ = std::thread([this] { work_loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Takes ownership of the block in either case. On false the block is freed without its completion
// being called, so the caller has to report the failure itself.
bool vp_bd_event_source_cls::addItemToQueue(std::unique_ptr<StorageCompletionBlock> block)
{
    {
        std::lock_guard gate(gate_);
        // Checked under the same lock under which stop() sets the flag. A block is therefore
        // either queued before the stop, and still delivered, or refused; none is left in a queue
        // that nobody reads.
        if (stopping_ || !thread_.joinable())
            return false;
        queue_.push_back(std::move(block));
    }
    work_.notify_one();
    return true;
}

// Returns once the queue is drained and the thread has ended. A second call finds nothing to join,
// which matters because terminate() and the destructors all come here. It must not be called from
// a completion, as the thread would then try to join itself.
void vp_bd_event_source_cls::stop()
{
    {
        std::lock_guard gate(gate_);
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

// checkForWork on a thread of its own: first in, first out, until stopped
// with nothing left.
void vp_bd_event_source_cls::work_loop()
{
    std::unique_lock gate(gate_);
    for (;;) {
        work_.wait(gate, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping_ is set. With blocks left the loop
        // goes on, so a stop delivers what was accepted before it.
        if (queue_.empty())
            return;
        std::unique_ptr<StorageCompletionBlock> block = std::move(queue_.front());
        queue_.pop_front();
        // The action runs without the lock, so a completion may queue another request without
        // deadlocking, and other threads can add blocks meanwhile.
        gate.unlock();
        // release() hands the block over to the action, which has to free it. Without an owner or
        // action the unique_ptr frees it at the end of this round.
        if (owner_ != nullptr && action_ != nullptr)
            action_(owner_, block.release());
        gate.lock();
    }
}

// ---- disk -------------------------------------------------------------------

vp_block_device_cls::~vp_block_device_cls()
{
    if (event_source_) {
        event_source_->stop();
        event_source_.reset();
    }
    qx_spinlock_uninit(disk_ref_cnt_lock_);
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Freed.");
}

// Brings the disk to an empty state and starts its completion thread. The thread keeps the address
// of this object, so the disk must not move afterwards; the registry holds it through a
// unique_ptr, which keeps the address fixed.
bool vp_block_device_cls::init()
{
    disk_size_ = 0;
    name_.reset();
    media_ = nullptr;
    qx_guid_set_null(&guid_);
    if (!qx_guard_allocation_as(
            [&] {
                event_source_ = std::make_unique<vp_bd_event_source_cls>();
                return true;
            },
            [] { return false; })) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "failed to alloc event source");
        return false;
    }
    if (!event_source_->init(this, completeRequest)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "failed to grab workloop");
        // An event source without a thread is dropped at once, so that a non-null event_source_
        // stands for one that was started.
        event_source_.reset();
        return false;
    }
    // The block limits are the byte limit divided by the block size, so both describe the same
    // largest transfer.
    const std::uint64_t blocks = kMaxTransferBytes / kBlockSize;
    properties_.set("IOMaximumBlockCountRead", blocks);
    properties_.set("IOMaximumBlockCountWrite", blocks);
    properties_.set("IOMaximumByteCountRead", kMaxTransferBytes);
    properties_.set("IOMaximumByteCountWrite", kMaxTransferBytes);
    properties_.set("IOMaximumSegmentCountRead", kMaxSegments);
    properties_.set("IOMaximumSegmentCountWrite", kMaxSegments);
    properties_.set("IOMaximumSegmentByteCountRead", kMaxTransferBytes);
    properties_.set("IOMaximumSegmentByteCountWrite", kMaxTransferBytes);
    return true;
}

// Expects init() to have run, which clears what is set here. The reference count starts at 0, and
// the registry takes the first reference once the disk is stored.
bool vp_block_device_cls::init_with_disk(const QXGUID* guid, const char* name, std::uint64_t size)
{
    if (guid == nullptr || name == nullptr)
        return false;
    // No media exists yet at this point, so this only records the number; registerService() copies
    // it into the "Size" property later.
    set_size(size);
    char key[QX_GUID_SIMPLE_SIZE];
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Creating vp disk. GUID is %s.",
            qx_guid_to_string_simple_ascii(guid, key));
    if (qx_result result = qx_guard_allocation([&] { name_ = std::make_unique<std::string>(name); });
        qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Failed to dupliacte string '%s'. Result is %_r (%_z)",
                name, &result, &result);
        return false;
    }
    disk_ref_cnt_ = 0;
    qx_result result = qx_spinlock_init(&disk_ref_cnt_lock_);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING,
                "qx_spinlock_init() failed to initilize disk_ref_cnt_lock. Result is %_r (%_z)", &result,
                &result);
        name_.reset();
        return false;
    }
    // Copied last, so after a failure the GUID is still the null one from init().
    qx_guid_copy(&guid_, guid);
    return true;
}

bool vp_block_device_cls::attach(vp_block_controller_cls* provider, const char* provider_name)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Entry with provider: %s", provider_name);
    if (provider == nullptr)
        return false;
    controller_ = provider;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "kovabd Attached.");
    return true;
}

void vp_block_device_cls::detach(vp_block_controller_cls* provider, const char* provider_name)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Entry with provider: %s", provider_name);
    // Only the provider that is attached can be detached; a call with another one changes nothing.
    if (controller_ == provider)
        controller_ = nullptr;
}

// Builds the media object that carries the BSD name and size. The disk owns it and the caller gets
// a borrowed pointer. media_ is not set here: the controller does that through setMedia(). A later
// call returns the first object and ignores the name it is given.
vp_bd_media* vp_block_device_cls::registerService(const std::string& bsd_name)
{
    if (built_media_)
        return built_media_.get(); // registered once; the media keeps its name
    return qx_guard_allocation_as(
        [&] {
            auto media = std::make_unique<vp_bd_media>(bsd_name);
            media->properties().set("BSD Name", bsd_name);
            media->properties().set("Size", size());
            // The object is handed over only when both properties are set. If memory runs out
            // earlier, built_media_ stays null and a later call can try again.
            built_media_ = std::move(media);
            return built_media_.get();
        },
        []() -> vp_bd_media* { return nullptr; }); // registered without media
}

// Accepted requests are completed before this returns, and later ones are answered with no_media
// because the queue refuses them. The event source object stays until the destructor runs.
void vp_block_device_cls::terminate()
{
    if (event_source_)
        event_source_->stop();
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Stopped.");
}

vp_bd_io_return vp_block_device_cls::reportBlockSize(std::uint64_t* block_size)
{
    *block_size = kBlockSize;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportBlockSize: %ld", *block_size);
    return vp_bd_io_return::success;
}

// Gives the index of the last whole block, not the number of blocks. 1048576 bytes make 2048
// blocks, so the answer is 2047; 1000 bytes hold one whole block, so it is 0. With no_media the
// output is left unset.
vp_bd_io_return vp_block_device_cls::reportMaxValidBlock(std::uint64_t* max_block)
{
    std::uint64_t bytes = size();
    // Below one block "size / 512 - 1" would wrap to the largest disk there is.
    if (bytes < kBlockSize) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
                "vp_block_device_cls::reportMaxValidBlock: no media (%ll_u bytes)", bytes);
        return vp_bd_io_return::no_media;
    }
    *max_block = bytes / kBlockSize - 1;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportMaxValidBlock: %ld", *max_block);
    return vp_bd_io_return::success;
}

// A change is never signalled, not even after set_size() has given the disk another size.
vp_bd_io_return vp_block_device_cls::reportMediaState(bool* media_present, bool* changed)
{
    *media_present = has_media();
    *changed = false;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
            "vp_block_device_cls::reportMediaState: mediaPresent %s, mediaChanged %s",
            truth_text(*media_present), truth_text(*changed));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportPollRequirements(bool* poll_required, bool* poll_expensive)
{
    *poll_required = false;
    *poll_expensive = true;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
            "vp_block_device_cls::reportPollRequirements: pollIsRequired %s, pollIsExpensive %s",
            truth_text(*poll_required), truth_text(*poll_expensive));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportRemovability(bool* removable)
{
    *removable = false;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportRemovability: %s",
            truth_text(*removable));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportEjectability(bool* ejectable)
{
    *ejectable = false;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportEjectability: %s",
            truth_text(*ejectable));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportLockability(bool* lockable)
{
    *lockable = true;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportLockability: %s",
            truth_text(*lockable));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportWriteProtection(bool* write_protected)
{
    *write_protected = false;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp_block_device_cls::reportWriteProtection: %s",
            truth_text(*write_protected));
    return vp_bd_io_return::success;
}

// The limit is in bytes and does not depend on the block size passed in, which is only logged.
vp_bd_io_return vp_block_device_cls::reportMaxReadTransfer(std::uint64_t block_size, std::uint64_t* max)
{
    *max = kMaxTransferBytes;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
            "vp_block_device_cls::reportMaxReadTransfer: blockSize %ld, max %ld", block_size, *max);
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::reportMaxWriteTransfer(std::uint64_t block_size, std::uint64_t* max)
{
    *max = kMaxTransferBytes;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
            "vp_block_device_cls::reportMaxWriteTransfer: blockSize %ld, max %ld", block_size, *max);
    return vp_bd_io_return::success;
}

// Nothing to flush: doAsyncReadWrite() does not keep any data it is given.
vp_bd_io_return vp_block_device_cls::doSynchronizeCache()
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "doSynchronizeCache called.");
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::doLockUnlockMedia(bool lock)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "doLock: %s", truth_text(lock));
    return vp_bd_io_return::success;
}

vp_bd_io_return vp_block_device_cls::doFormatMedia(std::uint64_t)
{
    return vp_bd_io_return::success;
}

// Zero means that no capacities are offered, and the array is not filled in.
std::uint32_t vp_block_device_cls::doGetFormatCapacities(std::uint64_t*, std::uint32_t)
{
    return 0;
}

vp_bd_io_return vp_block_device_cls::doEjectMedia()
{
    return vp_bd_io_return::unsupported; // a pool disk goes only with its pool
}

// The output is not written, so the caller must look at the return value first.
vp_bd_io_return vp_block_device_cls::getWriteCacheState(bool*)
{
    return vp_bd_io_return::unsupported;
}

vp_bd_io_return vp_block_device_cls::setWriteCacheState(bool)
{
    return vp_bd_io_return::unsupported;
}

// Answers requests without any storage behind them: reads give zeros, and the contents of a write
// are dropped. The start block is ignored, as every block reads the same. On success the result
// arrives through the completion on the queue's thread, possibly before this call returns; on any
// other return value the completion is not called.
vp_bd_io_return vp_block_device_cls::doAsyncReadWrite(std::span<std::uint8_t> buffer,
                                                      vp_bd_direction direction, std::uint64_t,
                                                      std::uint64_t block_count,
                                                      const vp_bd_storage_completion& completion)
{
    if (!has_media())
        return vp_bd_io_return::no_media;
    // Keeps the multiplication below from wrapping. With blocks of 512 bytes, 2^55 of them would
    // come out as 0 bytes and pass the buffer check.
    if (block_count > UINT64_MAX / kBlockSize)
        return vp_bd_io_return::no_memory;
    const std::uint64_t bytes = block_count * kBlockSize;
    if (direction == vp_bd_direction::in) {
        // Only the transferred blocks are written; a buffer that cannot hold them is never touched.
        if (bytes > buffer.size())
            return vp_bd_io_return::no_memory;
        std::memset(buffer.data(), 0, static_cast<std::size_t>(bytes));
    }
    std::unique_ptr<StorageCompletionBlock> block;
    if (!qx_guard_allocation_as(
            [&] {
                // The full byte count is stored as transferred, for writes as well, so the
                // requester sees a complete transfer.
                block = std::make_unique<StorageCompletionBlock>(
                    StorageCompletionBlock{completion, vp_bd_io_return::success, bytes});
                return true;
            },
            [] { return false; }))
        return vp_bd_io_return::no_memory;
    // Refusal means that the disk has been terminated, which the requester sees as missing media.
    if (!event_source_ || !event_source_->addItemToQueue(std::move(block)))
        return vp_bd_io_return::no_media;
    return vp_bd_io_return::success;
}

// Runs on the queue's thread and owns the block it gets. Wrapping it first makes sure that it is
// freed after the callback, and also when there is no callback to run.
void vp_block_device_cls::completeRequest(vp_block_device_cls*, StorageCompletionBlock* block)
{
    if (block == nullptr)
        return;
    std::unique_ptr<StorageCompletionBlock> owned(block);
    if (owned->completion.action != nullptr)
        owned->completion.action(owned->completion.target, owned->completion.parameter, owned->status,
                                 owned->actual_byte_count);
}

void vp_block_device_cls::set_size(std::uint64_t size)
{
    // The size is atomic so that requests can read it without a lock. Relaxed order is enough
    // because no other data is published through it.
    disk_size_.store(size, std::memory_order_relaxed);
    if (vp_bd_media* media = getMedia())
        media->properties().set("Size", size);
}

void vp_block_device_cls::get_disk_ref()
{
    qx_spinlock_lock(disk_ref_cnt_lock_);
    ++disk_ref_cnt_;
    qx_spinlock_unlock(disk_ref_cnt_lock_);
}

std::uint32_t vp_block_device_cls::disk_refs() const
{
    qx_spinlock_lock(disk_ref_cnt_lock_);
    const std::uint32_t count = disk_ref_cnt_;
    qx_spinlock_unlock(disk_ref_cnt_lock_);
    return count;
}

// The new count is read under the lock that guards the decrement, so of several callers just one
// sees the step from 1 to 0. A count of 0 stays 0 instead of wrapping. destroy_disk() removes the
// disk when this returns 0.
std::uint32_t vp_block_device_cls::release_disk_ref()
{
    qx_spinlock_lock(disk_ref_cnt_lock_);
    std::uint32_t left = disk_ref_cnt_ > 0 ? --disk_ref_cnt_ : 0;
    qx_spinlock_unlock(disk_ref_cnt_lock_);
    return left;
}

} // namespace talvek::bd
