// The placeholder-disk registry.
#include "vp_bd/vp_block_controller.h"
#include "qx/qx_allocation_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "platform/atomic_file.h"
#include "qx/qx_log.h"
#include "vp_bd/vp_bd_disk_records.h"
#include "vp_bd/vp_bd_server.h"

namespace talvek::bd {

namespace {

// The name the disks see as their provider's.
constexpr const char* kControllerName = "vp_block_controller_cls";

} // namespace

// The server holds a pointer to this object from start() on, so it is stopped before the disks go.
// Each disk is then terminated before it is detached, so its queued completions have run while the
// disk is still whole. The disk objects themselves are freed by the clear().
vp_block_controller_cls::~vp_block_controller_cls()
{
    stop();
    for (auto& [key, disk] : disks_) {
        disk->terminate();
        disk->detach(this, kControllerName);
    }
    disks_.clear();
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS,
            "=============== Talvek block device module unloading ===============");
}

// The registry looks disks up by the text form of their GUID, not by its bytes. The text is built
// in a local buffer, so the Key has to hold its own copy. Log lines print the same text.
vp_block_controller_cls::Key vp_block_controller_cls::key_of(const QXGUID* guid)
{
    char text[QX_GUID_SIMPLE_SIZE];
    return qx_guid_to_string_simple_ascii(guid, text);
}

// An empty path turns persistence off: nothing is restored here and save_records_locked() writes
// nothing. A failed restore is logged but does not fail the init. Restoring before start() means
// that the names of restored disks are already taken when the first create request picks one.
bool vp_block_controller_cls::init(std::string records_path)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS,
            "=============== Talvek block device module loading ===============");
    records_path_ = std::move(records_path);
    if (!records_path_.empty())
        restore_records();
    return true;
}

void vp_block_controller_cls::restore_records()
{
    // Reading and decoding allocate memory, so the whole pass runs under the guard. The second
    // lambda stands in for the result when memory runs out. Disks added before that point stay in
    // the registry.
    if (!qx_guard_allocation_as(
            [&] {
                read_back_records();
                return true;
            },
            [] { return false; }))
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "The disk records %s could not be read back: no memory.",
                records_path_.c_str());
}

void vp_block_controller_cls::read_back_records()
{
    std::ifstream in(records_path_, std::ios::binary);
    if (!in) {
        // A file that does not exist is the normal state before the first save, so it is not worth
        // a warning. In both cases the registry simply starts empty.
        if (errno != ENOENT)
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "The disk records %s could not be read, errno = %d",
                    records_path_.c_str(), errno);
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Lines that cannot be decoded are counted and reported, and the records that could be decoded
    // are still used.
    std::size_t skipped = 0;
    const std::vector<DiskRecord> records = decode_disk_records(text.str(), &skipped);
    if (skipped != 0)
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "%zu line(s) of the disk records %s were not understood.",
                skipped, records_path_.c_str());
    // The lock is taken after the file work, because add_disk_locked() expects its caller to hold
    // it. Nothing is saved in this loop, as the disks come from the very file a save would write.
    std::lock_guard guard(disks_lock_);
    for (const DiskRecord& record : records) {
        // The disk gets its recorded BSD name back instead of a fresh one from next_bsd_name(), so
        // a device name handed out earlier still leads to the same GUID.
        vp_block_device_cls* disk =
            add_disk_locked(&record.guid, record.name.c_str(), record.size, record.bsd_name);
        // One disk that cannot be built does not keep the others from coming back.
        if (disk == nullptr)
            continue;
        // add_disk_locked() has already taken the first reference, so counting starts at 1. A
        // record with 3 references adds two more here; one with 0 or 1 adds none and the disk ends
        // up with 1.
        for (std::uint32_t i = 1; i < record.references; ++i)
            disk->get_disk_ref();
        char key[QX_GUID_SIMPLE_SIZE];
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Disk %s with GUID %s read back from the disk records.",
                record.bsd_name.c_str(), qx_guid_to_string_simple_ascii(&record.guid, key));
    }
}

// Writes the state of the whole registry, not just the disk that changed, so it has to follow each
// change of disks, references or sizes. The caller must hold disks_lock_, since the map is walked
// here. A failure is logged and not returned, so the operation that led here still succeeds.
void vp_block_controller_cls::save_records_locked()
{
    if (records_path_.empty())
        return;
    // Both lambdas yield an errno value: the one from replacing the file, or ENOMEM when the
    // records could not be built in memory. Zero means the file was written.
    const int error = qx_guard_allocation_as(
        [&] {
            std::vector<DiskRecord> records;
            for (const auto& [key, disk] : disks_) {
                const vp_bd_media* media = disk->getMedia();
                std::optional<std::string> bsd_name =
                    media ? media->properties().text("BSD Name") : std::nullopt;
                // A disk registered without media has no BSD name, and a record needs one to be
                // restored under, so such a disk is left out.
                if (!bsd_name)
                    continue;
                records.push_back(DiskRecord{*disk->getGUID(), *bsd_name,
                                             disk->getName() ? disk->getName() : "", disk->size(),
                                             disk->disk_refs()});
            }
            return replace_file(records_path_, encode_disk_records(records));
        },
        [] { return ENOMEM; });
    // The disk serves on; only a crash of this process would lose it now.
    if (error != 0)
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "The disk records %s could not be written, errno = %d",
                records_path_.c_str(), error);
}

// serving_ is set only after the server has started, so a stop() after a failed start does
// nothing.
bool vp_block_controller_cls::start()
{
    if (qx_failed(qx_lpc_vp_bd_server_start(this))) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "qx_lpc_vp_bd_server_start() failed.");
        return false;
    }
    serving_ = true;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp block controller started.");
    return true;
}

void vp_block_controller_cls::stop()
{
    // Makes repeated calls harmless: the destructor calls stop() too, whether or not the owner
    // already has.
    if (!serving_)
        return;
    qx_lpc_vp_bd_server_stop();
    serving_ = false;
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "vp block controller stopped.");
}

// Picks the lowest unit number that no registered disk uses. With units 0, 1 and 3 taken the loop
// stops at 2, and the unit of a destroyed disk becomes free again. It walks disks_, so the caller
// must hold disks_lock_ and keep it until the new disk is in the map, or two disks could get one
// name.
std::string vp_block_controller_cls::next_bsd_name() const
{
    std::set<long> taken;
    for (const auto& [key, disk] : disks_)
        if (const vp_bd_media* media = disk->getMedia())
            if (auto name = media->properties().text("BSD Name"))
                taken.insert(disk_unit_of(*name));
    long unit = 0;
    while (taken.count(unit) != 0)
        ++unit;
    return kBsdNamePrefix + std::to_string(unit);
}

// Creating a GUID that is already registered succeeds and adds a reference; the name and size
// passed in are then ignored. Each successful create therefore needs its own destroy_disk() before
// the disk goes away.
qx_result vp_block_controller_cls::create_disk(const QXGUID* guid, const char* name, std::uint64_t size)
{
    if (guid == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(disks_lock_);
    // This guard covers building the key and choosing the name. add_disk_locked() and
    // save_records_locked() deal with their own memory failures and report them as a null pointer
    // or a log line.
    return qx_guard_allocation_as(
        [&]() -> qx_result {
            const Key key = key_of(guid);
            if (auto found = disks_.find(key); found != disks_.end()) {
                QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Device %s already exists.", key.c_str());
                found->second->get_disk_ref();
                // The reference count is part of the record, so a new reference alone already
                // calls for a save.
                save_records_locked();
                return qx_success();
            }
            if (add_disk_locked(guid, name, size, next_bsd_name()) == nullptr)
                return qx_error(QX_CODE_GENERIC);
            save_records_locked();
            return qx_success();
        },
        [] {
            // A half-built disk goes with its unique_ptr; the registry is unchanged.
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Initialization of a new vp block device failed.");
            return qx_error(QX_CODE_GENERIC);
        });
}

// Builds a disk, publishes its media and stores it with one reference. The caller must hold
// disks_lock_ and do the saving. The returned pointer is borrowed: the map owns the disk, and the
// pointer is good until the entry is erased. Null means that nothing was added.
vp_block_device_cls* vp_block_controller_cls::add_disk_locked(const QXGUID* guid, const char* name,
                                                              std::uint64_t size, const std::string& bsd_name)
{
    return qx_guard_allocation_as(
        [&]() -> vp_block_device_cls* {
            const Key key = key_of(guid);
            auto disk = std::make_unique<vp_block_device_cls>();
            // init() has to come first: it clears the fields and starts the completion thread, and
            // init_with_disk() then fills in size, name and GUID. If either fails, the unique_ptr
            // destroys the disk, whose destructor stops the thread.
            if (!disk->init() || !disk->init_with_disk(guid, name, size)) {
                QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Initialization of a new vp block device failed.");
                return nullptr;
            }
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "kovabd initialized.");
            if (!disk->attach(this, kControllerName)) {
                QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Attach failed.");
                return nullptr;
            }
            vp_bd_media* media = disk->registerService(bsd_name);
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "kovabd registered.");
            // Without media the disk is still stored and counted, but it has no BSD name, so
            // get_bsdname() fails for it and check_locked() passes it over.
            if (media != nullptr) {
                QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Found media object %s at %p.", media->name().c_str(),
                        static_cast<void*>(media));
                disk->setMedia(media);
                vp_bd_property_table& properties = media->properties();
                properties.set("Content Hint", std::string("Talvek"));
                properties.set("Ejectable", false);
                properties.set("Removable", false);
                properties.set("GUID", key);
                properties.set("Talvek_BD", std::string("vp_block_device_cls"));
                properties.set("Writable", false);
            }
            // emplace() leaves an existing key alone and returns the entry already there. Two
            // records with the same GUID thus end as one disk holding the references of both,
            // while the second object is dropped. create_disk() looks the key up beforehand and
            // does not get into this case.
            vp_block_device_cls& stored = *disks_.emplace(key, std::move(disk)).first->second;
            stored.get_disk_ref();
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Created disk with GUID: %s", key.c_str());
            return &stored;
        },
        []() -> vp_block_device_cls* {
            // A half-built disk goes with its unique_ptr; the registry is unchanged.
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Initialization of a new vp block device failed.");
            return nullptr;
        });
}

// Drops one reference and removes the disk with the last one. The success code tells the caller
// which it was: QX_CODE_YES when the disk is gone, QX_CODE_NO when references remain,
// QX_CODE_UNEXPECTED when the GUID was not registered. With two references the first call gives NO
// and the second YES.
qx_result vp_block_controller_cls::destroy_disk(const QXGUID* guid)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const Key key = key_of(guid);
    std::lock_guard guard(disks_lock_);
    auto found = disks_.find(key);
    if (found == disks_.end()) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Volume %s not found.", key.c_str());
        return qx_success(QX_CODE_UNEXPECTED);
    }
    if (found->second->release_disk_ref() > 0) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Releasing disk reference with GUID: %s", key.c_str());
        save_records_locked();
        return qx_success(QX_CODE_NO);
    }
    // terminate() waits for the completion thread to finish its queue, so erasing the entry does
    // not free a disk that still has completions to deliver. The wait happens with disks_lock_
    // held.
    found->second->terminate();
    found->second->detach(this, kControllerName);
    disks_.erase(found);
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Destroyed disk with GUID: %s", key.c_str());
    // Saved after the erase, so that the record is gone from the file and the disk does not return
    // at the next restore.
    save_records_locked();
    return qx_success(QX_CODE_YES);
}

qx_result vp_block_controller_cls::get_bsdname(const QXGUID* guid, char* out, std::uint32_t capacity)
{
    if (guid == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const Key key = key_of(guid);
    std::lock_guard guard(disks_lock_);
    auto found = disks_.find(key);
    if (found == disks_.end()) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Disk %s not found.", key.c_str());
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    }
    const vp_bd_media* media = found->second->getMedia();
    std::optional<std::string> bsd_name = media ? media->properties().text("BSD Name") : std::nullopt;
    if (!bsd_name) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "BSD Name lookup failed.");
        return qx_error(QX_CODE_GENERIC);
    }
    // The equal case is refused as well, because the terminating zero needs a byte: a name of 5
    // characters takes a capacity of at least 6.
    if (capacity == 0 || capacity <= bsd_name->size()) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Too small buffer provided %u needed %zu", capacity,
                bsd_name->size());
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }
    // Clearing the whole buffer supplies the terminator and leaves no old bytes behind the name.
    std::memset(out, 0, capacity);
    std::memcpy(out, bsd_name->data(), bsd_name->size());
    return qx_success();
}

qx_result vp_block_controller_cls::get_device_count(std::uint32_t* out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(disks_lock_);
    *out = static_cast<std::uint32_t>(disks_.size());
    return qx_success();
}

// Finds a disk by BSD name with a linear search, as the map is ordered by GUID text and not by
// name. The caller holds disks_lock_ and passes a non-null bsd_name. Both outputs are optional and
// are left untouched when no disk matches.
bool vp_block_controller_cls::check_locked(const char* bsd_name, QXGUID* guid, char* name,
                                           std::uint32_t capacity)
{
    for (const auto& [key, disk] : disks_) {
        if (!disk) {
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Get object failed");
            continue;
        }
        const vp_bd_media* media = disk->getMedia();
        if (media == nullptr)
            continue;
        std::optional<std::string> found = media->properties().text("BSD Name");
        if (!found) {
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "BSD Name lookup failed.");
            continue;
        }
        if (*found != bsd_name)
            continue;
        if (guid != nullptr)
            qx_guid_copy(guid, disk->getGUID());
        if (name != nullptr && capacity > 0) {
            const char* volume = disk->getName() ? disk->getName() : "";
            // A name that is too long is cut, not refused: "volume" with a capacity of 4 comes
            // back as "vol". The check for a capacity above 0 keeps the subtraction from wrapping.
            std::size_t length = std::min<std::size_t>(std::strlen(volume), capacity - 1);
            std::memset(name, 0, capacity);
            std::memcpy(name, volume, length);
        }
        return true;
    }
    return false;
}

// Takes the lock for check_locked() and filters out a null name, which the string comparison there
// could not take. A null name counts as not found.
bool vp_block_controller_cls::check_disk_and_get_info(const char* bsd_name, QXGUID* guid, char* name,
                                                      std::uint32_t capacity)
{
    if (bsd_name == nullptr)
        return false;
    std::lock_guard guard(disks_lock_);
    return check_locked(bsd_name, guid, name, capacity);
}

// The answer is in the success code, so an unknown or null name is QX_CODE_NO and not an error.
qx_result vp_block_controller_cls::is_vp_disk(const char* bsd_name)
{
    return check_disk_and_get_info(bsd_name, nullptr, nullptr, 0) ? qx_success(QX_CODE_YES)
                                                                  : qx_success(QX_CODE_NO);
}

qx_result vp_block_controller_cls::get_guid_by_bsdname(const char* bsd_name, QXGUID* out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return check_disk_and_get_info(bsd_name, out, nullptr, 0) ? qx_success() : qx_error(QX_CODE_GENERIC);
}

qx_result vp_block_controller_cls::get_diskname(const char* bsd_name, char* out, std::uint32_t capacity)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // "capacity - 1 bytes" would wrap for 0.
    if (capacity == 0) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Too small buffer provided %u needed %zu", capacity,
                std::size_t{1});
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }
    // A name that does not fit is truncated and still reported as success, unlike in
    // get_bsdname(), which refuses a short buffer.
    return check_disk_and_get_info(bsd_name, nullptr, out, capacity) ? qx_success()
                                                                     : qx_error(QX_CODE_GENERIC);
}

qx_result vp_block_controller_cls::set_disksize(const QXGUID* guid, std::uint64_t size)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const Key key = key_of(guid);
    std::lock_guard guard(disks_lock_);
    auto found = disks_.find(key);
    if (found == disks_.end()) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Disk %s not found.", key.c_str());
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    }
    // An unchanged size skips the rewrite of the records file. set_size() also brings the "Size"
    // property of the media up to date.
    if (found->second->size() != size) {
        found->second->set_size(size);
        save_records_locked();
    }
    return qx_success();
}

} // namespace talvek::bd
