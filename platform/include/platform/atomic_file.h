// Whole-file replacement: the new content goes to a temporary file in the
// target's folder, is synced, and is renamed over the target, so readers see
// either the old file or the complete new one, never a shortened one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvek {

class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file beside `target`: mode 0666 less the umask
    // for a new target, the target's own mode (and owner, where allowed) when
    // it exists. Returns 0 or an errno.
    int open(std::string_view target);
    // The temporary file's descriptor (-1 when not open).
    int fd() const { return fd_; }
    // Writes all of `data` (retrying short writes). Returns 0 or an errno.
    int write_all(std::string_view data);
    // Syncs, closes and renames over the target, then syncs the folder.
    // Returns 0 or an errno. A failure before the rename (target_replaced()
    // false): the target is untouched and the temporary file removed. A
    // failure to open or sync the folder after it (target_replaced() true):
    // the target holds the new content, but a crash may still bring back the
    // old one.
    int commit();
    // Whether the last commit renamed the temporary file over the target.
    bool target_replaced() const { return replaced_; }
    // Removes the temporary file; the target is untouched.
    void discard();

    const std::string& temp_path() const { return temp_path_; }

  private:
    int fd_ = -1;
    bool replaced_ = false;
    std::string target_;
    std::string temp_path_;
};

// What the name of a temporary file that AtomicFile::open makes says:
// ".<target's name>.tmp-<writer's pid>-<counter>", hidden so that no
// pattern such as "*.vpd" matches it. Nothing for any other name.
struct TemporaryName {
    std::string_view target; // the target's name in its folder
    pid_t writer;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view name);

// The whole sequence for a file written in one piece: open, write, commit.
// Returns 0 or an errno; what a failure leaves is as commit says, and
// `replaced` (when given) receives target_replaced().
int replace_file(std::string_view target, std::string_view data, bool* replaced = nullptr);

} // namespace talvek
