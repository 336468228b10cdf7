// Object-id map: hands out the 64-bit ids that name the objects of a pool or
// a mount. It maps (parent id, name) to an id, assigning a new one the first
// time a name is seen, and maps an id back to its name, parent and path. Ids
// are never reused while the map lives; a released id stays a hole.
//
// Names are kept in the map's stored form: with an escape character every
// separator and escape byte of a name is preceded by the escape character.
// Functions that take a single name take it raw (unescaped); paths are in
// the stored form (the cp path form for the pool core's map).
//
// Names compare exactly unless the map is made with case flag
// QX_OBJECT_ID_MAP_CASE_INSENSITIVE (only for pools whose every member
// reports case-insensitive names). "", "." and ".." are never names.
//
// Failures: QX_CODE_DOES_NOT_EXIST (id, parent or entry absent or released), 2 (no
// memory), 34 (the id counter would overflow), 12 (invalid argument or name).
// Strings handed out are the caller's (qx_memory_deallocate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Two bytes shared by the maps made from it: the path separator, then the
// escape character (0: none).
struct qx_object_id_map_factory {
    qx_char separator;
    qx_char escape;
};
static_assert(sizeof(qx_object_id_map_factory) == 2);

struct qx_object_id_map;
struct qx_init_descriptor;

inline constexpr std::uint64_t QX_OBJECT_ID_ROOT = 2;
// Case flag 0 makes names match without regard to ASCII letter case; any
// other value makes them match exactly.
inline constexpr std::uint32_t QX_OBJECT_ID_MAP_CASE_INSENSITIVE = 0;
inline constexpr std::uint32_t QX_OBJECT_ID_MAP_CASE_SENSITIVE = 1;

// `reserved` is not used (callers pass 0).
qx_result qx_object_id_map_create_factory(std::uint32_t reserved, qx_char separator, qx_char escape,
                                          qx_object_id_map_factory** factory);
qx_result qx_object_id_map_destroy_factory(qx_object_id_map_factory* factory);

// A map holding only the root entry (id = parent = root_id, name "<root>").
// The factory must outlive the map; the volume GUID (16 bytes) is not kept.
qx_result qx_object_id_map_create(const qx_object_id_map_factory* factory, const void* volume_guid,
                                  std::uint64_t root_id, std::uint32_t case_flag, qx_object_id_map** map);
qx_result qx_object_id_map_destroy(qx_object_id_map* map);

qx_result qx_object_id_map_get_root_id(const qx_object_id_map* map, std::uint64_t* id);
// The id of `name` (raw, one component) under `parent_id`; a new id when the
// name is not mapped yet.
qx_result qx_object_id_map_get_id_by_name(qx_object_id_map* map, std::uint64_t parent_id, const qx_char* name,
                                          std::uint64_t* id);
// The ids of `names` under `parent_id` (ids[i] for names[i], as many as
// names), as qx_object_id_map_get_id_by_name gives them one at a time. Known
// names are looked up together under one lock, the table's memory loaded
// ahead: a large folder's listing asks for every name in it.
qx_result qx_object_id_map_get_ids_by_names(qx_object_id_map* map, std::uint64_t parent_id,
                                            std::span<const std::string_view> names,
                                            std::span<std::uint64_t> ids);
// The id reached from the root component by component (ids are assigned on
// the way); runs of separators are skipped; "" gives the root id.
qx_result qx_object_id_map_get_id_by_path(qx_object_id_map* map, const qx_char* path, std::uint64_t* id);
// The separator alone for the root; otherwise separator + stored name for
// each component from the top down.
qx_result qx_object_id_map_get_path_by_id(qx_object_id_map* map, std::uint64_t id, qx_char** path);
// The name, unescaped ("<root>" for the root).
qx_result qx_object_id_map_get_name_by_id(qx_object_id_map* map, std::uint64_t id, qx_char** name);
qx_result qx_object_id_map_get_parent_id_by_id(qx_object_id_map* map, std::uint64_t id,
                                               std::uint64_t* parent_id);
// Moves the id under `new_parent_id` as `new_name` (raw); the id is kept. A
// different child already mapped under that name is detached from it (it
// keeps its id and stops being found by name).
qx_result qx_object_id_map_rename(qx_object_id_map* map, std::uint64_t id, std::uint64_t new_parent_id,
                                  const qx_char* new_name);
// The id stops resolving; it is never handed out again.
qx_result qx_object_id_map_release_id(qx_object_id_map* map, std::uint64_t id);

// Debug aid: every entry at debug level (category "other").
void qx_cp_oid_map_cluster_list_dump_all_entries(qx_object_id_map* map);

// The name hash (CRC-32, MSB first, polynomial 0x04C11DB7, initial 0, no
// final XOR; ASCII letters lower-cased first when `fold_case`; 0 becomes 1).
std::uint32_t qx_object_id_map_name_hash(const qx_char* name, std::size_t length, bool fold_case);

// The module "inmem object id map" (depends on the read-write lock module);
// the use function schedules it.
qx_init_descriptor* qx_object_id_map_get_init_descriptor(void);
qx_result qx_object_id_map_use(void);
