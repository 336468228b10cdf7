// Named properties of a pool disk and of its media object: texts, truth
// values and 64-bit numbers. Readers ask for the type they expect and get
// nothing when the property is missing or of another type.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvek::bd {

class vp_bd_property_table {
  public:
    using Value = std::variant<std::string, bool, std::uint64_t>;

    void set(std::string_view key, Value value);
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> truth(std::string_view key) const;
    std::optional<std::uint64_t> number(std::string_view key) const;
    std::size_t size() const;

  private:
    template <typename T> std::optional<T> get(std::string_view key) const;

    mutable std::mutex lock_; // set_size may change "Size" while a search reads "BSD Name"
    std::map<std::string, Value, std::less<>> values_;
};

// The media object of a disk: its registry name and its properties.
class vp_bd_media {
  public:
    explicit vp_bd_media(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    vp_bd_property_table& properties() { return properties_; }
    const vp_bd_property_table& properties() const { return properties_; }

  private:
    std::string name_;
    vp_bd_property_table properties_;
};

} // namespace talvek::bd
