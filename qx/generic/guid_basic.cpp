// GUID values: the two reserved values, copy, comparison and generation.
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "qx/qx_guid.h"

namespace {

// Treats a GUID as a plain run of bytes with no fields or byte swapping. All bytes 0x00 is the
// null value and all bytes 0xFF the anonymous one; a single differing byte makes a GUID neither.
bool all_bytes(const QXGUID* guid, std::uint8_t value)
{
    return std::all_of(std::begin(guid->bytes), std::end(guid->bytes),
                       [value](std::uint8_t b) { return b == value; });
}

} // namespace

qx_bool qx_guid_is_null(const QXGUID* guid)
{
    return all_bytes(guid, 0x00) ? 1 : 0;
}
qx_bool qx_guid_is_anonymous(const QXGUID* guid)
{
    return all_bytes(guid, 0xFF) ? 1 : 0;
}
void qx_guid_set_null(QXGUID* guid)
{
    std::memset(guid->bytes, 0x00, sizeof guid->bytes);
}
void qx_guid_set_anonymous(QXGUID* guid)
{
    std::memset(guid->bytes, 0xFF, sizeof guid->bytes);
}
void qx_guid_copy(QXGUID* destination, const QXGUID* source)
{
    // memmove keeps the copy defined when source and destination are the same object or overlap.
    std::memmove(destination, source, sizeof *destination);
}

qx_bool qx_guid_equal(const QXGUID* a, const QXGUID* b)
{
    return std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0 ? 1 : 0;
}

qx_result qx_guid_generate(QXGUID* guid)
{
    // A null pointer generates nothing, and the result is still success.
    if (guid != nullptr) {
        uuid_t uuid;
        uuid_generate(uuid);
        // The copy below takes its length from the GUID, so both types must have the same size.
        static_assert(sizeof(uuid_t) == sizeof guid->bytes);
        std::memcpy(guid->bytes, uuid, sizeof guid->bytes);
    }
    return qx_success();
}
