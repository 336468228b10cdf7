// The cp paths of pool objects, built from the pool's object-id map.
#include "qx/qx_string.h"
#include "qx/qx_string_escape.h"
#include "vpcore_op_common.h"

namespace talvek::vpcore::ops {

// Turns object ids into paths from the pool's root and takes paths apart again. Such a path has no
// leading separator, and the root is the empty string, which callers test for. child_path builds
// on path_of_id to join a folder's path and a raw name, while split_path works on the text alone,
// without the id map.
qx_result path_of_id(vpcore_pool_volume* pool, std::uint64_t id, std::string* out)
{
    out->clear();
    if (id == QX_OBJECT_ID_ROOT)
        return qx_success();
    qx_char* raw = nullptr;
    qx_result r = qx_object_id_map_get_path_by_id(pool->id_map, id, &raw);
    if (qx_failed(r))
        return r;
    QxText path(raw);
    out->assign(without_leading_separators(path.get()));
    return qx_success();
}

qx_result child_path(vpcore_pool_volume* pool, std::uint64_t parent_id, const qx_char* name,
                     std::string* path, std::string* parent_path)
{
    qx_char* raw = nullptr;
    // Separators inside the raw name are escaped before joining, so they can't be taken for folder
    // boundaries. The parent's path is joined unchanged.
    qx_result r =
        qx_string_replace_escape(name, QX_CP_PATH_SEPARATOR, QX_CP_PATH_SEPARATOR, QX_CP_PATH_ESCAPE, &raw);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_string_replace_escape() failed for path '%_s'. Result is %_r (%_z)", name, &r, &r);
        return r;
    }
    QxText escaped(raw);
    r = path_of_id(pool, parent_id, parent_path);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_object_id_map_get_path_by_id() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    *path = *parent_path;
    // Under the root the path is just the name; under folder "a", name "x" gives "a", one
    // separator, "x".
    if (!path->empty())
        path->push_back(QX_CP_PATH_SEPARATOR);
    path->append(escaped.get());
    // A full path never starts with a separator.
    const std::size_t lead = path->find_first_not_of(QX_CP_PATH_SEPARATOR);
    path->erase(0, lead == std::string::npos ? path->size() : lead);
    return qx_success();
}

// An empty parent_path means the root. A part the library returns as null also becomes an empty
// string.
qx_result split_path(const qx_char* path, std::string* parent_path, std::string* name)
{
    qx_char* parent_raw = nullptr;
    qx_char* name_raw = nullptr;
    qx_result r = qx_cp_get_parent_path_and_name_from_cp_path(path, &parent_raw, &name_raw);
    if (qx_failed(r))
        return r;
    QxText parent(parent_raw);
    QxText last(name_raw);
    parent_path->assign(parent ? without_leading_separators(parent.get()) : "");
    // The parent part ends with its one separator (any byte before it may be
    // an escaped separator, which stays).
    if (!parent_path->empty() && parent_path->back() == QX_CP_PATH_SEPARATOR)
        parent_path->pop_back();
    name->assign(last ? last.get() : "");
    return qx_success();
}

} // namespace talvek::vpcore::ops
