// The object-id map record (shared by its source files and its tests).
#pragma once

#include <string_view>

#include "cp/object_id_map.h"
#include "object_id_map_lock.h"
#include "object_id_map_store.h"

struct qx_object_id_map {
    const qx_object_id_map_factory* factory = nullptr;
    talvek::cp::oidmap::MapLock lock; // guards everything below
    std::uint32_t case_flag = QX_OBJECT_ID_MAP_CASE_INSENSITIVE;
    std::uint64_t root_id = QX_OBJECT_ID_ROOT;
    std::uint64_t next_id = QX_OBJECT_ID_ROOT + 1; // the id the next new name gets
    talvek::cp::oidmap::Store store;

    bool fold_case() const { return case_flag == QX_OBJECT_ID_MAP_CASE_INSENSITIVE; }
    std::uint32_t hash(std::string_view stored) const
    {
        return qx_object_id_map_name_hash(stored.data(), stored.size(), fold_case());
    }
};
