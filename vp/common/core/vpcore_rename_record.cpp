// The record of a rename that spans members (vpcore_rename_record.h).
#include "vpcore_rename_record.h"

#include <map>

#include "cp/qx_cp_posix.h"
#include "qx/qx_le.h"
#include "vpcore_listing.h"
#include "vpcore_native_volumes.h"
#include "vpcore_op_common.h"
#include "vpcore_posix.h"

namespace talvek::vpcore::ops {

namespace {

// Layout, little-endian: "TVRN", version, the rename's id (16), parts,
// flags, the three texts' lengths, then the texts without terminators.
constexpr std::uint8_t kMagic[4] = {'T', 'V', 'R', 'N'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeader = 44;
constexpr std::uint32_t kLongestText = 65536;

qx_cp_handle no_handle()
{
    return qx_g_handle_invalid_value;
}

// fsync of a member object; a member sink without the "posix" table has no
// way to sync and the record is only written.
qx_result sync_member_object(qx_vpcore_context* core, qx_cp_volume_handle volume, qx_cp_context call,
                             qx_cp_handle handle)
{
    const qx_cp_posix_sink* posix = nullptr;
    if (qx_failed(vpcore_member_posix_table(core, &posix)))
        return qx_success();
    return posix->sync(posix->context, volume, call, handle, QX_CP_POSIX_SYNC_FILE);
}

// Removes the record at the member's root; none there is success.
qx_result remove_record(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call)
{
    qx_cp_handle record = no_handle();
    qx_result r = qx_cp_open(sink, volume, call, VPCORE_RENAME_RECORD_NAME, QX_CP_OPEN_READ_WRITE, &record,
                             no_handle());
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        return qx_success();
    if (qx_failed(r))
        return r;
    r = qx_cp_remove(sink, volume, call, record);
    qx_cp_close(sink, volume, call, record);
    return r;
}

qx_result write_record(qx_vpcore_context* core, qx_cp_volume_handle volume, qx_cp_context call,
                       std::span<const std::uint8_t> bytes)
{
    const qx_cp_sink* sink = core->member_sink;
    // One rename runs at a time in a pool and a record of a rename still to
    // be settled refused it before: what is there is a leftover, no rename's.
    qx_result r = remove_record(sink, volume, call);
    if (qx_succeeded(r))
        r = qx_cp_create(sink, volume, call, VPCORE_RENAME_RECORD_NAME, QX_CP_OBJECT_FILE, no_handle());
    qx_cp_handle record = no_handle();
    if (qx_succeeded(r))
        r = qx_cp_open(sink, volume, call, VPCORE_RENAME_RECORD_NAME, QX_CP_OPEN_READ_WRITE, &record,
                       no_handle());
    if (qx_failed(r))
        return r;
    const qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(bytes.data()),
                              bytes.size()};
    r = qx_cp_write(sink, volume, call, 0, &buffer, record);
    if (qx_succeeded(r))
        r = sync_member_object(core, volume, call, record);
    const qx_result closed = qx_cp_close(sink, volume, call, record);
    if (qx_succeeded(r))
        r = closed;
    // The record's name must last as long as its bytes.
    qx_cp_handle root = no_handle();
    if (qx_succeeded(r))
        r = qx_cp_open(sink, volume, call, nullptr, QX_CP_OPEN_READ, &root, no_handle());
    if (qx_succeeded(r)) {
        r = sync_member_object(core, volume, call, root);
        qx_cp_close(sink, volume, call, root);
    }
    return r;
}

// The member's record; QX_CODE_DOES_NOT_EXIST when it has none.
qx_result read_record(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                      RenameRecord* out)
{
    qx_cp_handle record = no_handle();
    qx_result r =
        qx_cp_open(sink, volume, call, VPCORE_RENAME_RECORD_NAME, QX_CP_OPEN_READ, &record, no_handle());
    if (qx_failed(r))
        return r;
    qx_cp_attr* attr = nullptr;
    r = qx_cp_get_attr(sink, volume, call, &attr, record);
    const std::uint64_t size = qx_succeeded(r) && attr != nullptr ? attr->data_size : 0;
    qx_memory_deallocate(attr);
    std::vector<std::uint8_t> bytes;
    if (qx_succeeded(r) && size > kHeader + 3 * std::uint64_t(kLongestText))
        r = qx_error(QX_CODE_INVALID_ARGUMENT);
    if (qx_succeeded(r))
        r = qx_guard_allocation([&] { bytes.resize(size); });
    std::uint64_t done = 0;
    while (qx_succeeded(r) && done < bytes.size()) {
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(bytes.data() + done),
                            bytes.size() - done};
        std::uint64_t got = 0;
        r = qx_cp_read(sink, volume, call, done, &buffer, &got, record);
        if (qx_succeeded(r) && got == 0)
            r = qx_error(QX_CODE_INVALID_ARGUMENT);
        done += got;
    }
    qx_cp_close(sink, volume, call, record);
    if (qx_failed(r))
        return r;
    return decode_rename_record(bytes, out);
}

// Whether `path` names something on the member.
qx_result exists_on(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                    const std::string& path, bool* exists)
{
    qx_cp_handle h = no_handle();
    const qx_result r = qx_cp_open(sink, volume, call, path.c_str(), QX_CP_OPEN_READ, &h, no_handle());
    *exists = qx_succeeded(r);
    if (*exists)
        qx_cp_close(sink, volume, call, h);
    return qx_is_code(r, QX_CODE_DOES_NOT_EXIST) ? qx_success() : r;
}

// One member's part of an interrupted rename, done again as the rename does it.
qx_result finish_part(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_volume_handle volume,
                      qx_cp_context call, const RenameRecord& record)
{
    qx_cp_handle source = no_handle();
    qx_result r =
        qx_cp_open(sink, volume, call, record.from.c_str(), QX_CP_OPEN_READ_WRITE, &source, no_handle());
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        return qx_success(); // this member's part was done
    if (qx_failed(r))
        return r;
    if (!record.to_parent.empty())
        create_folders_by_full_path(pool, sink, volume, record.to_parent.c_str());
    r = qx_cp_rename(sink, volume, call, record.to.c_str(), record.flags, source, no_handle());
    qx_cp_close(sink, volume, call, source);
    return r;
}

struct Found {
    vpcore_native_volume* member = nullptr;
    RenameRecord record;
};

// The records of one rename, finished or dropped; their removal when done.
void settle(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
            const std::vector<Found>& records)
{
    const RenameRecord& first = records.front().record;
    // Records missing while a member of the pool is absent may lie on it: a
    // rename cut short cannot be told from one whose records were being
    // removed, so none of it is touched. The present members' parts wait
    // too: done now, they would show the rename done while its records stay,
    // and a folder made again under the old name would go with the rename
    // at the mount that ends it.
    if (records.size() < first.parts && pool->members_left_out != 0) {
        VPCORE_LOG_W("The interrupted rename of '%_s' to '%_s' waits for every member; it is finished at a "
                     "mount with all of them.",
                     first.from.c_str(), first.to.c_str());
        return;
    }
    // Otherwise a rename whose records are not all there was ending: its
    // removal of them had begun, so every member had done its part.
    bool started = false;
    bool whole = records.size() == first.parts;
    for (const Found& f : records) {
        whole = whole && f.record.parts == first.parts;
        bool source_there = true;
        qx_result r = exists_on(sink, f.member->volume, call, f.record.from, &source_there);
        if (qx_failed(r)) {
            VPCORE_LOG_E("Cannot look at the interrupted rename of '%_s' on member %_g; it is tried again at "
                         "the next mount. Result is %_r (%_z)",
                         f.record.from.c_str(), &f.member->guid, &r, &r);
            return;
        }
        started = started || !source_there;
    }
    if (whole && started) {
        for (const Found& f : records) {
            const qx_result r = finish_part(pool, sink, f.member->volume, call, f.record);
            if (qx_failed(r)) {
                VPCORE_LOG_E("Cannot finish the interrupted rename of '%_s' to '%_s' on member %_g; it is "
                             "tried again at the next mount. Result is %_r (%_z)",
                             f.record.from.c_str(), f.record.to.c_str(), &f.member->guid, &r, &r);
                return;
            }
        }
        VPCORE_LOG_W("Finished the rename of '%_s' to '%_s' that an earlier run left half done.",
                     first.from.c_str(), first.to.c_str());
    }
    for (const Found& f : records) {
        const qx_result r = remove_record(sink, f.member->volume, call);
        if (qx_failed(r))
            VPCORE_LOG_E("Cannot remove the rename record of member %_g. Result is %_r (%_z)",
                         &f.member->guid, &r, &r);
    }
}

} // namespace

std::vector<std::uint8_t> encode_rename_record(const RenameRecord& record)
{
    std::vector<std::uint8_t> out(kHeader + record.from.size() + record.to.size() + record.to_parent.size());
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    qx_put_le32(out.data() + 4, kVersion);
    std::copy(std::begin(record.rename.bytes), std::end(record.rename.bytes), out.begin() + 8);
    qx_put_le32(out.data() + 24, record.parts);
    qx_put_le32(out.data() + 28, record.flags);
    qx_put_le32(out.data() + 32, std::uint32_t(record.from.size()));
    qx_put_le32(out.data() + 36, std::uint32_t(record.to.size()));
    qx_put_le32(out.data() + 40, std::uint32_t(record.to_parent.size()));
    auto at = out.begin() + kHeader;
    for (const std::string* text : {&record.from, &record.to, &record.to_parent})
        at = std::copy(text->begin(), text->end(), at);
    return out;
}

qx_result decode_rename_record(std::span<const std::uint8_t> bytes, RenameRecord* record)
{
    if (bytes.size() < kHeader || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) ||
        qx_get_le32(bytes.data() + 4) != kVersion)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t total = kHeader;
    std::uint32_t lengths[3];
    for (int i = 0; i < 3; ++i) {
        lengths[i] = qx_get_le32(bytes.data() + 32 + 4 * i);
        if (lengths[i] > kLongestText)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        total += lengths[i];
    }
    if (total != bytes.size() || lengths[0] == 0 || lengths[1] == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    RenameRecord r;
    std::copy(bytes.begin() + 8, bytes.begin() + 24, r.rename.bytes);
    r.parts = qx_get_le32(bytes.data() + 24);
    r.flags = qx_get_le32(bytes.data() + 28);
    const char* text = reinterpret_cast<const char*>(bytes.data() + kHeader);
    r.from.assign(text, lengths[0]);
    r.to.assign(text + lengths[0], lengths[1]);
    r.to_parent.assign(text + lengths[0] + lengths[1], lengths[2]);
    *record = std::move(r);
    return qx_success();
}

qx_result RenameRecords::write(std::span<const RenamePart> parts, const std::string& from,
                               const std::string& to, const std::string& to_parent)
{
    RenameRecord record;
    qx_result r = qx_guid_generate(&record.rename);
    if (qx_failed(r))
        return r;
    record.parts = std::uint32_t(parts.size());
    record.from = from;
    record.to = to;
    record.to_parent = to_parent;
    // A whole record already there is of a rename still to be settled (one
    // that waits for an absent member): written over, that rename would be
    // lost and its folder left split. This rename waits for it instead,
    // refused before any member has a record of it.
    for (const RenamePart& part : parts) {
        RenameRecord waiting;
        r = read_record(core_->member_sink, part.member->volume, nullptr, &waiting);
        if (qx_succeeded(r)) {
            VPCORE_LOG_W(
                "The rename of '%_s' across members waits until the rename of '%_s' to '%_s' that an "
                "earlier run left half done is finished at a mount with every member.",
                from.c_str(), waiting.from.c_str(), waiting.to.c_str());
            return qx_error(QX_CODE_BUSY);
        }
        // None there, or a leftover that does not decode: write_record removes it.
        if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(r, QX_CODE_INVALID_ARGUMENT)) {
            VPCORE_LOG_E("Cannot read the rename record of member %_g. Result is %_r (%_z)",
                         &part.member->guid, &r, &r);
            return r;
        }
    }
    for (const RenamePart& part : parts) {
        record.flags = part.flags;
        const std::vector<std::uint8_t> bytes = encode_rename_record(record);
        written_.push_back(part.member->volume);
        r = write_record(core_, part.member->volume, nullptr, bytes);
        if (qx_failed(r)) {
            VPCORE_LOG_E("Cannot write the rename record on member %_g. Result is %_r (%_z)",
                         &part.member->guid, &r, &r);
            return r;
        }
    }
    return qx_success();
}

RenameRecords::~RenameRecords()
{
    for (qx_cp_volume_handle volume : written_) {
        const qx_result r = remove_record(core_->member_sink, volume, nullptr);
        if (qx_failed(r))
            VPCORE_LOG_E("Cannot remove a rename record. Result is %_r (%_z)", &r, &r);
    }
}

} // namespace talvek::vpcore::ops

void vpcore_finish_interrupted_renames(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call)
{
    using namespace talvek::vpcore::ops;
    const qx_cp_sink* sink = core->member_sink;
    std::map<std::vector<std::uint8_t>, std::vector<Found>> renames;
    for (vpcore_native_volume& member : pool->native_volumes->entries) {
        Found found{&member, {}};
        const qx_result r = read_record(sink, member.volume, call, &found.record);
        if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
            continue;
        if (qx_is_code(r, QX_CODE_INVALID_ARGUMENT)) {
            // Cut short while it was written: no member had begun its part.
            VPCORE_LOG_W("Removed the unfinished rename record of member %_g.", &member.guid);
            remove_record(sink, member.volume, call);
            continue;
        }
        if (qx_failed(r)) {
            VPCORE_LOG_E("Cannot read the rename record of member %_g; it is tried again at the next mount. "
                         "Result is %_r (%_z)",
                         &member.guid, &r, &r);
            continue;
        }
        const auto* id = found.record.rename.bytes;
        renames[std::vector<std::uint8_t>(id, id + sizeof(found.record.rename.bytes))].push_back(
            std::move(found));
    }
    for (const auto& [id, records] : renames)
        settle(pool, sink, call, records);
}
