// The explorer settings file: its record and its reading and writing.
#include "private/explorer_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/atomic_file.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {
namespace {

// Stores the explorer's window layout as a fixed-size binary record: one byte for the maximized
// flag, then little-endian 32-bit integers. Encode and Decode must go through the fields in the
// same order, since the record carries no names or version. Writing goes through an atomic file
// that is committed at the end, while reading loads the whole file and hands it to Decode. Neither
// read step checks the values; that is left to Plausible, which the caller has to ask.
void Put(std::string& out, std::int32_t value)
{
    std::uint8_t bytes[4];
    qx_put_le32(bytes, static_cast<std::uint32_t>(value));
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The caller must make sure four bytes remain at the offset. Starting at 1, it reads bytes 1 to 4
// and leaves the offset at 5.
std::int32_t Get(std::string_view bytes, std::size_t& at)
{
    const auto value =
        static_cast<std::int32_t>(qx_get_le32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at)));
    at += 4;
    return value;
}

} // namespace

// Position, width and height are not judged here. For sashes and columns 0 and kLargestCoordinate
// still pass, while -1 fails.
bool ExplorerSettings::Plausible() const
{
    const auto within = [](std::int32_t value) { return value >= 0 && value <= kLargestCoordinate; };
    if (!within(splitterSash) || !within(treeSash))
        return false;
    for (std::int32_t column : contentWidths)
        if (!within(column))
            return false;
    for (std::int32_t column : memberWidths)
        if (!within(column))
            return false;
    return true;
}

std::string ExplorerSettings::Encode() const
{
    // The flag takes byte 0, so x starts at 1, y at 5, splitterSash at 17, treeSash at 21 and the
    // content widths at 25.
    std::string out(1, maximized ? '\1' : '\0');
    for (std::int32_t value : {x, y, width, height, splitterSash, treeSash})
        Put(out, value);
    for (std::int32_t value : contentWidths)
        Put(out, value);
    for (std::int32_t value : memberWidths)
        Put(out, value);
    return out;
}

std::optional<ExplorerSettings> ExplorerSettings::Decode(std::string_view bytes)
{
    // This one check covers every Get below. A longer input is accepted and its extra bytes are
    // ignored.
    if (bytes.size() < kFileSize)
        return std::nullopt;
    ExplorerSettings s;
    s.maximized = bytes[0] != 0;
    std::size_t at = 1;
    for (std::int32_t* field : {&s.x, &s.y, &s.width, &s.height, &s.splitterSash, &s.treeSash})
        *field = Get(bytes, at);
    for (std::int32_t& width : s.contentWidths)
        width = Get(bytes, at);
    for (std::int32_t& width : s.memberWidths)
        width = Get(bytes, at);
    return s;
}

bool WriteExplorerSettings(const std::string& path, const ExplorerSettings& settings)
{
    talvek::AtomicFile file;
    if (const int error = file.open(path); error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create settings file (%s), errno = %d", path.c_str(),
               error);
        return false;
    }
    // fchmod reports through errno while the other steps return their code, so it is brought to
    // the same form; the first error skips the remaining steps. The mode is set before the commit,
    // so the file is committed with it.
    int error = fchmod(file.fd(), 0644) != 0 ? errno : 0;
    if (error == 0)
        error = file.write_all(settings.Encode());
    if (error == 0)
        error = file.commit();
    if (error != 0) {
        file.discard();
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to write settings file (%s), errno = %d", path.c_str(),
               error);
        return false;
    }
    return true;
}

std::optional<ExplorerSettings> ReadExplorerSettings(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that can't be opened has failbit without eofbit and stops here. The buffer iterators
    // don't set eofbit, so a stream read to its end is still good and goes on to Decode, which
    // refuses an empty file by its size.
    if (!in.eof() && !in.good()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to read the settings file (%s)", path.c_str());
        return std::nullopt;
    }
    auto settings = ExplorerSettings::Decode(bytes);
    if (!settings)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to get the size of the settings file or the file has invalid size");
    return settings;
}

} // namespace VP_UI
