// The records of the sink interface, written and read byte by byte
// (little-endian), so that unaligned records in enumerate buffers and
// records from a foreign sink are read safely.
#include <cstring>
#include <string_view>

#include "cp/qx_cp_records.h"
#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"

namespace {

// Counts the NUL, so zero is left to mean that there is no name at all. "abc" gives 4, an empty
// string gives 1 and a null pointer gives 0.
std::uint64_t name_size_of(const qx_char* name)
{
    return name != nullptr ? std::strlen(name) + 1 : 0;
}

// The name of a record: inside [head, record_size), ending with its NUL.
// Null with success for a record without a name.
qx_result read_name(const std::uint8_t* record, std::uint64_t record_size, std::uint64_t head,
                    std::uint64_t offset_field, std::uint64_t size_field, const qx_char** name)
{
    const std::uint64_t name_size = qx_get_le64(record + size_field);
    // Tested before the offset is looked at, so a record without a name may carry any offset.
    // write_attr does store one in that case.
    if (name_size == 0) {
        *name = nullptr;
        return qx_success();
    }
    const std::uint64_t name_offset = qx_get_le32(record + offset_field);
    // The lower bound keeps the name out of the fixed fields. The offset is compared with the
    // record size before the subtraction, which therefore cannot wrap. In a record of 60 bytes
    // with the name at 56, a size of 4 passes and 5 fails.
    if (name_offset < head || name_offset > record_size || name_size > record_size - name_offset)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The size is at least 1 here, so the index stays inside the name. Only the last byte is
    // tested: a NUL further forward passes and shortens the name for a C reader.
    if (record[name_offset + name_size - 1] != 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *name = reinterpret_cast<const qx_char*>(record + name_offset);
    return qx_success();
}

qx_result allocate_zeroed(std::uint64_t size, std::uint8_t** out)
{
    void* block = nullptr;
    const qx_result r = qx_memory_allocate(&block, size);
    if (qx_failed(r))
        return r;
    // The callers skip the gaps between fields, such as bytes 28 to 31 of the volume attribute
    // record. Clearing the block keeps old heap contents out of records that go to another party.
    std::memset(block, 0, size);
    *out = static_cast<std::uint8_t*>(block);
    return r;
}

} // namespace

// ---- Object attribute record ----

std::uint64_t qx_cp_attr_record_size(const qx_char* name)
{
    // Must give the same sum as write_attr, which checks no capacity itself. The allocation and
    // the list reserve their room by this value.
    return QX_CP_ATTR_BASE_SIZE + name_size_of(name);
}

namespace {

// Writes the record of `info` with `name` (its bytes without the NUL; none
// when `named` is false) at p, which has room for it. Every byte written
// once: the fields, then zeros where none is set (a listing writes a record
// per entry into memory not yet touched).
std::uint64_t write_attr(std::uint8_t* p, const qx_cp_attr_info& info, std::string_view name, bool named)
{
    // A name that is present but empty still takes one byte for its NUL, while a record without a
    // name takes none.
    const std::uint64_t name_size = named ? name.size() + 1 : 0;
    const std::uint64_t record_size = QX_CP_ATTR_BASE_SIZE + name_size;
    qx_put_le64(p + 0, record_size);
    qx_put_le32(p + 8, info.creation_time);
    qx_put_le32(p + 12, info.access_time);
    qx_put_le32(p + 16, info.change_time);
    qx_put_le32(p + 20, info.modification_time);
    qx_put_le64(p + 24, info.data_size);
    qx_put_le32(p + 32, QX_CP_ATTR_NAME_OFFSET);
    // The gaps at 36 and 52 are written explicitly because list memory is not zeroed beforehand.
    qx_put_le32(p + 36, 0);
    qx_put_le64(p + 40, name_size);
    qx_put_le32(p + 48, info.object_type);
    qx_put_le32(p + 52, 0);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty())
        std::memcpy(p + QX_CP_ATTR_NAME_OFFSET, name.data(), name.size());
    // The NUL and the 8 bytes the record size counts behind the name.
    std::memset(p + QX_CP_ATTR_NAME_OFFSET + name.size(), 0,
                record_size - QX_CP_ATTR_NAME_OFFSET - name.size());
    return record_size;
}

// The checked head of the record at `source`: its size and name.
qx_result read_attr_head(const std::uint8_t* p, std::uint64_t available, std::uint64_t* size,
                         const qx_char** name)
{
    // The whole fixed part must be there before the first field is read, since the record's own
    // size is one of the fields.
    if (available < sizeof(qx_cp_attr))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *size = qx_get_le64(p);
    // The upper bound keeps later reads inside the buffer. The lower bound also makes sure that a
    // walk moves on: qx_cp_attr_next adds this size to its offset, and a size of zero would keep
    // it on the same record.
    if (*size < sizeof(qx_cp_attr) || *size > available)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // 32 and 40 are the places where write_attr puts the name offset and the name size.
    return read_name(p, *size, sizeof(qx_cp_attr), 32, 40, name);
}

} // namespace

// Capacity is checked before the first byte is written, so a failure leaves both destination and
// written untouched.
qx_result qx_cp_attr_encode(void* destination, std::uint64_t capacity, const qx_cp_attr_info* info,
                            std::uint64_t* written)
{
    if (destination == nullptr || info == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint64_t name_size = name_size_of(info->name);
    if (capacity < QX_CP_ATTR_BASE_SIZE + name_size)
        return qx_error(QX_CODE_OUT_OF_RANGE);
    // The view leaves out the NUL, which write_attr adds again. The last argument keeps an empty
    // name apart from a missing one, since both give an empty view.
    const std::uint64_t record_size = write_attr(
        static_cast<std::uint8_t*>(destination), *info,
        name_size > 0 ? std::string_view(info->name, name_size - 1) : std::string_view(), name_size > 0);
    if (written != nullptr)
        *written = record_size;
    return qx_success();
}

// Decodes without copying: info->name points into source and is valid only as long as that memory
// is. On failure info stays unchanged.
qx_result qx_cp_attr_decode(const void* source, std::uint64_t available, qx_cp_attr_info* info,
                            std::uint64_t* record_size)
{
    if (source == nullptr || info == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* p = static_cast<const std::uint8_t*>(source);
    std::uint64_t size = 0;
    const qx_char* name = nullptr;
    const qx_result r = read_attr_head(p, available, &size, &name);
    if (qx_failed(r))
        return r;
    info->creation_time = qx_get_le32(p + 8);
    info->access_time = qx_get_le32(p + 12);
    info->change_time = qx_get_le32(p + 16);
    info->modification_time = qx_get_le32(p + 20);
    info->data_size = qx_get_le64(p + 24);
    info->object_type = qx_get_le32(p + 48);
    info->name = name;
    if (record_size != nullptr)
        *record_size = size;
    return qx_success();
}

qx_result qx_cp_attr_allocate(const qx_cp_attr_info* info, bool get_attr_form, qx_cp_attr** record)
{
    if (info == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint64_t needed = qx_cp_attr_record_size(info->name);
    // Taking the base size off again leaves the name size including its NUL, and that sum is what
    // has to fit the name area.
    if (get_attr_form && needed - QX_CP_ATTR_BASE_SIZE > QX_CP_ATTR_NAME_AREA)
        return qx_error(QX_CODE_OUT_OF_RANGE);
    // The record size counts 8 bytes behind the name that the 1088-byte form
    // lacks for the longest names; the block always covers the record size
    // so that a reader trusting it stays inside.
    const std::uint64_t size =
        get_attr_form && needed < QX_CP_ATTR_GET_ALLOCATION ? QX_CP_ATTR_GET_ALLOCATION : needed;
    std::uint8_t* block = nullptr;
    qx_result r = allocate_zeroed(size, &block);
    if (qx_failed(r))
        return r;
    r = qx_cp_attr_encode(block, size, info, nullptr);
    if (qx_failed(r)) {
        // The caller receives a record only on success, so the block has to be freed here.
        qx_memory_deallocate(block);
        return r;
    }
    *record = reinterpret_cast<qx_cp_attr*>(block);
    return r;
}

// Makes sure that bytes more bytes fit behind the used part. Growing moves the buffer, so pointers
// into the list do not survive this call.
qx_result qx_cp_attr_list_reserve(qx_cp_attr_list* list, std::uint64_t bytes)
{
    if (list == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (list->capacity - list->size >= bytes)
        return qx_success();
    // Starts at 4096 and doubles until the request fits. With capacity 4096, size 4000 and a
    // request of 200, only 96 bytes are free, so 8192 is taken. A request of 5000 would go on to
    // 16384, since 8192 leaves just 4192.
    std::uint64_t capacity = list->capacity < 4096 ? 4096 : list->capacity * 2;
    while (capacity - list->size < bytes)
        capacity *= 2;
    // Not zeroed: each record is written whole as it is appended, and the
    // spare room is never handed out. A listing's lists come and go by the
    // hundred: kept memory spares them fresh pages.
    void* block = nullptr;
    const qx_result r = qx_memory_allocate_kept(&block, capacity);
    if (qx_failed(r))
        return r;
    if (list->size > 0)
        std::memcpy(block, list->buffer, list->size);
    // The old buffer goes only after its contents are copied, and the list fields change last. A
    // failed allocation above therefore leaves the list as it was.
    qx_memory_deallocate(list->buffer);
    list->buffer = static_cast<std::uint8_t*>(block);
    list->capacity = capacity;
    return r;
}

// The name must not point into the list's own buffer, because reserving room may free that buffer
// before the name is read. Size and count change only after the record is complete.
qx_result qx_cp_attr_list_append(qx_cp_attr_list* list, const qx_cp_attr_info* info)
{
    if (list == nullptr || info == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_result r = qx_cp_attr_list_reserve(list, qx_cp_attr_record_size(info->name));
    if (qx_failed(r))
        return r;
    std::uint64_t written = 0;
    r = qx_cp_attr_encode(list->buffer + list->size, list->capacity - list->size, info, &written);
    if (qx_failed(r))
        return r;
    list->size += written;
    ++list->count;
    return r;
}

// Takes the name's length from the view, so it needs no NUL behind it. The times and the data size
// of the record are zero.
qx_result qx_cp_attr_list_append_name(qx_cp_attr_list* list, std::string_view name, std::uint32_t object_type)
{
    if (list == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The extra byte is for the NUL. The sum has to match what write_attr produces for a named
    // record, as the call below passes no capacity.
    qx_result r = qx_cp_attr_list_reserve(list, QX_CP_ATTR_BASE_SIZE + name.size() + 1);
    if (qx_failed(r))
        return r;
    qx_cp_attr_info info{};
    info.object_type = object_type;
    list->size += write_attr(list->buffer + list->size, info, name, true);
    ++list->count;
    return r;
}

// Hands the buffer over to the caller and empties the list, so that a later free or append no
// longer touches it. None of the pointers may be null.
void qx_cp_attr_list_release(qx_cp_attr_list* list, std::uint32_t* count, std::uint64_t* size, void** buffer)
{
    *count = list->count;
    *size = list->size;
    *buffer = list->buffer;
    *list = qx_cp_attr_list{};
}

void qx_cp_attr_list_free(qx_cp_attr_list* list)
{
    if (list == nullptr)
        return;
    qx_memory_deallocate(list->buffer);
    *list = qx_cp_attr_list{};
}

// One step of a walk that starts with offset 0. The end is reported by a success result with the
// code for no more entries, so testing for failure alone would never stop a loop. The offset moves
// only past a record that was decoded.
qx_result qx_cp_attr_next(const void* buffer, std::uint64_t size, std::uint64_t* offset,
                          qx_cp_attr_info* info)
{
    if (offset == nullptr || info == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // A null buffer counts as an empty listing, not as an error.
    if (buffer == nullptr || *offset >= size)
        return qx_success(QX_CODE_NO_MORE_ENTRIES);
    std::uint64_t record_size = 0;
    const qx_result r = qx_cp_attr_decode(static_cast<const std::uint8_t*>(buffer) + *offset, size - *offset,
                                          info, &record_size);
    if (qx_failed(r))
        return r;
    *offset += record_size;
    return r;
}

// Stricter than qx_cp_attr_next: an entry without a name is refused, and so is one with a NUL
// inside it. The entry holds a view and a pointer into buffer, so it must not outlive that memory.
qx_result qx_cp_attr_next_entry(const void* buffer, std::uint64_t size, std::uint64_t* offset,
                                qx_cp_attr_entry* entry)
{
    if (offset == nullptr || entry == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (buffer == nullptr || *offset >= size)
        return qx_success(QX_CODE_NO_MORE_ENTRIES);
    const auto* p = static_cast<const std::uint8_t*>(buffer) + *offset;
    std::uint64_t record_size = 0;
    const qx_char* name = nullptr;
    const qx_result r = read_attr_head(p, size - *offset, &record_size, &name);
    if (qx_failed(r))
        return r;
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The name's size comes from the record (its last byte the NUL), so it
    // is never measured; a NUL inside it would cut it short for a C reader.
    const std::uint64_t name_size = qx_get_le64(p + 40);
    // read_name returns a non-null name only for a size of at least 1, so taking off the NUL
    // cannot wrap.
    entry->name = std::string_view(name, name_size - 1);
    if (qx_any_word(entry->name, [](std::uint64_t word) { return qx_word_has_byte(word, 0); }))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    entry->object_type = qx_cp_attr_record_type(p);
    entry->change_time = qx_cp_attr_record_change_time(p);
    entry->record = p;
    entry->record_size = record_size;
    *offset += record_size;
    return r;
}

// ---- Volume attribute record ----

qx_result qx_cp_vol_attr_allocate(std::uint64_t total_bytes, std::uint64_t free_bytes, const qx_char* name,
                                  qx_cp_vol_attr** record)
{
    // A volume record always has a name here, whereas an object attribute record may go without
    // one.
    if (name == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint64_t name_size = name_size_of(name);
    // The fixed part is 48 bytes. The name "vol" has a size of 4 with its NUL, which makes a
    // record of 52 bytes.
    const std::uint64_t record_size = 48 + name_size; // 49 + length
    std::uint8_t* p = nullptr;
    const qx_result r = allocate_zeroed(record_size, &p);
    if (qx_failed(r))
        return r;
    qx_put_le64(p + 0, record_size);
    qx_put_le64(p + 8, total_bytes);
    qx_put_le64(p + 16, free_bytes);
    qx_put_le32(p + 24, QX_CP_VOL_ATTR_NAME_OFFSET);
    qx_put_le64(p + 32, name_size);
    // The size includes the NUL, so the copy brings the terminator along.
    std::memcpy(p + QX_CP_VOL_ATTR_NAME_OFFSET, name, name_size);
    *record = reinterpret_cast<qx_cp_vol_attr*>(p);
    return r;
}

// Any output may be null when the caller does not want it. All checks come before the first output
// is written, so a failure changes none of them, and the name points into source.
qx_result qx_cp_vol_attr_decode(const void* source, std::uint64_t available, std::uint64_t* total_bytes,
                                std::uint64_t* free_bytes, const qx_char** name)
{
    if (source == nullptr || available < sizeof(qx_cp_vol_attr))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* p = static_cast<const std::uint8_t*>(source);
    const std::uint64_t size = qx_get_le64(p);
    // The record's own size replaces available from here on, so a name cannot reach into bytes
    // behind the record.
    if (size < sizeof(qx_cp_vol_attr) || size > available)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_char* n = nullptr;
    const qx_result r = read_name(p, size, sizeof(qx_cp_vol_attr), 24, 32, &n);
    if (qx_failed(r))
        return r;
    if (total_bytes != nullptr)
        *total_bytes = qx_get_le64(p + 8);
    if (free_bytes != nullptr)
        *free_bytes = qx_get_le64(p + 16);
    if (name != nullptr)
        *name = n;
    return r;
}

// ---- Volume properties ----

qx_result qx_cp_vol_properties_allocate(std::uint32_t flags, const qx_char* type_name,
                                        qx_cp_vol_properties** record)
{
    if (type_name == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint64_t name_size = name_size_of(type_name);
    // With a fixed part of 40 bytes, the name "abc" gives a record of 44.
    const std::uint64_t record_size = 40 + name_size; // 41 + length
    std::uint8_t* p = nullptr;
    const qx_result r = allocate_zeroed(record_size, &p);
    if (qx_failed(r))
        return r;
    qx_put_le64(p + 0, record_size);
    qx_put_le32(p + 8, flags);
    qx_put_le32(p + 16, QX_CP_VOL_PROPERTIES_NAME_OFFSET);
    qx_put_le64(p + 24, name_size);
    std::memcpy(p + QX_CP_VOL_PROPERTIES_NAME_OFFSET, type_name, name_size);
    *record = reinterpret_cast<qx_cp_vol_properties*>(p);
    return r;
}

// Follows the same order as qx_cp_vol_attr_decode: fixed part, own size, name, and only then the
// outputs. type_name receives a null pointer if the record has no name.
qx_result qx_cp_vol_properties_decode(const void* source, std::uint64_t available, std::uint32_t* flags,
                                      const qx_char** type_name)
{
    if (source == nullptr || available < sizeof(qx_cp_vol_properties))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* p = static_cast<const std::uint8_t*>(source);
    const std::uint64_t size = qx_get_le64(p);
    if (size < sizeof(qx_cp_vol_properties) || size > available)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_char* n = nullptr;
    // 16 and 24 are where the allocation above stores the name offset and the name size.
    const qx_result r = read_name(p, size, sizeof(qx_cp_vol_properties), 16, 24, &n);
    if (qx_failed(r))
        return r;
    if (flags != nullptr)
        *flags = qx_get_le32(p + 8);
    if (type_name != nullptr)
        *type_name = n;
    return r;
}
