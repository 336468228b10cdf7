// The pool's own rules, in one place for the pool core and for the clients
// that show a pool's items without going through the mount: in which order
// the pool considers its members, which copy of a name present on several
// members the pool shows, and which members' files its root never lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvek::pool_rules {

// The values of the "Ambiguity resolution" setting the pool follows.
inline constexpr std::uint32_t kShowFirst = 1;
inline constexpr std::uint32_t kShowLastModified = 2;

// The pool's member order: positions into `priorities` (the members in the
// pool definition's order), sorted by priority number as the pool core sorts
// its member table. Equal priorities keep the order that sort leaves, which
// is not always the definition's.
std::vector<std::size_t> member_order(std::span<const std::uint32_t> priorities);

// A change time in the pool's terms: seconds, cut to 32 bits.
inline std::uint32_t change_time_of(std::int64_t seconds)
{
    return static_cast<std::uint32_t>(seconds);
}

// Chooses the copy the pool shows, the copies offered in the pool's member
// order. Show first: the first copy. Show last modified: the first folder,
// else the copy with the latest change time, the earlier copy on a tie.
class VisibleCopy {
  public:
    explicit VisibleCopy(std::uint32_t rule) : rule_(rule) {}

    // Whether the rule is one the pool knows.
    bool known_rule() const { return rule_ == kShowFirst || rule_ == kShowLastModified; }
    // Offers the copy at `index`; true once the choice is final, so later
    // copies need not be looked at.
    bool offer(std::uint32_t index, bool folder, std::uint32_t change_time);
    // The chosen copy's index, none before a copy was offered.
    std::optional<std::uint32_t> chosen() const { return chosen_; }
    bool chosen_is_folder() const { return folder_; }

  private:
    std::uint32_t rule_;
    std::optional<std::uint32_t> chosen_;
    bool folder_ = false;
    bool final_ = false;
    std::uint32_t best_time_ = 0;
};

// One copy of a name: its member's place in the pool's member order, its
// kind and its change time.
struct Copy {
    std::size_t place = 0;
    bool folder = false;
    std::uint32_t change_time = 0;
};

// The position in `copies` (in any order) of the copy the pool shows; none
// for no copies or a rule the pool does not know.
std::optional<std::size_t> visible_copy(std::span<const Copy> copies, std::uint32_t rule);

// The members' own files at a member's root (identity file, search index,
// volume icon), which the pool's root never lists; compared ignoring case.
bool reserved_at_root(std::string_view name);

} // namespace talvek::pool_rules
