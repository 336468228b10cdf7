/*
 * Keeps typed values under text keys behind one mutex. Setting a key replaces its value and type
 * together, and the three typed readers share one lookup that hands out a copy made under the
 * lock.
 */
#include "vp_bd/vp_bd_properties.h"

namespace talvek::bd {

void vp_bd_property_table::set(std::string_view key, Value value)
{
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

template <typename T> std::optional<T> vp_bd_property_table::get(std::string_view key) const
{
    std::lock_guard guard(lock_);
    // The map's transparent comparison finds a view without building a string.
    auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    if (const T* value = std::get_if<T>(&found->second))
        return *value;
    return std::nullopt;
}

std::optional<std::string> vp_bd_property_table::text(std::string_view key) const
{
    return get<std::string>(key);
}

std::optional<bool> vp_bd_property_table::truth(std::string_view key) const
{
    return get<bool>(key);
}

std::optional<std::uint64_t> vp_bd_property_table::number(std::string_view key) const
{
    return get<std::uint64_t>(key);
}

std::size_t vp_bd_property_table::size() const
{
    std::lock_guard guard(lock_);
    return values_.size();
}

} // namespace talvek::bd
