// What kovabd keeps of its disks across its own restarts: one record per
// disk in a small file of the run folder ("kovabd.disks"), rewritten whole
// after every change. A crashed kovabd reads it back at its start, so the
// disks of the pools that stayed mounted come back under the same names.
//
// The text: a first line "kovabd disks 1", then one line per disk:
// "<GUID, 32 hex digits> kovabd<N> <size> <references> <name as hex>".
// The name is hex so that any bytes survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qx/qx_guid.h"

namespace talvek::bd {

struct DiskRecord {
    QXGUID guid{};
    std::string bsd_name;
    std::string name; // the volume name, 1 to 1023 bytes, no NUL
    std::uint64_t size = 0;
    std::uint32_t references = 1;
};

std::string encode_disk_records(const std::vector<DiskRecord>& records);

// The records of `text`. A line that does not hold a whole record, or whose
// GUID or BSD name an earlier line has, is left out and counted in
// `skipped`; a text without the first line gives no records and counts 1.
std::vector<DiskRecord> decode_disk_records(std::string_view text, std::size_t* skipped);

// The unit number of a BSD name "kovabdN", or -1.
long disk_unit_of(std::string_view bsd_name);

} // namespace talvek::bd
