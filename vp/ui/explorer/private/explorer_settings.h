// The explorer settings file ("explore_position.bin"): the geometry the
// explorer closed last leaves for the next one. 69 bytes, little-endian, no
// header: maximized flag, x, y, width, height, the two sashes, the content
// list's five column widths and the members list's six.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VP_UI {

struct ExplorerSettings {
    static constexpr std::size_t kContentColumns = 5;
    static constexpr std::size_t kMemberColumns = 6;
    static constexpr std::size_t kFileSize = 25 + 4 * kContentColumns + 4 * kMemberColumns;

    bool maximized = false;
    std::int32_t x = 0, y = 0, width = 0, height = 0; // of the normal window
    std::int32_t splitterSash = 0;                    // height of the explore pane
    std::int32_t treeSash = 0;                        // width of the folder tree
    std::array<std::int32_t, kContentColumns> contentWidths{};
    std::array<std::int32_t, kMemberColumns> memberWidths{};

    // The sashes and column widths at least 0 and within what X keeps
    // (32767); the frame is PlausibleFrame's to judge.
    bool Plausible() const;
    std::string Encode() const;
    // Nothing for fewer than 69 bytes; a longer record is read from its start.
    static std::optional<ExplorerSettings> Decode(std::string_view bytes);
};

// Replaces the file whole (atomically, mode 0644); false (logged) when any
// step fails, the old file then left as it was.
bool WriteExplorerSettings(const std::string& path, const ExplorerSettings& settings);
// Nothing (logged) when the file cannot be read or is too short.
std::optional<ExplorerSettings> ReadExplorerSettings(const std::string& path);

} // namespace VP_UI
