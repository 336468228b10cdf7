// What the stored-credentials files share: the locked file snapshot, record
// walking and the unscrambling of one record (stored_credentials.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_stored_credentials.h"

namespace talvek::service {

// A text wiped before it is freed.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();
    void wipe();
};

// The file's bytes read under its lock; the lock lasts as long as the object.
class CredentialsFile {
  public:
    CredentialsFile() = default;
    CredentialsFile(const CredentialsFile&) = delete;
    CredentialsFile& operator=(const CredentialsFile&) = delete;
    ~CredentialsFile();
    // Shared lock for reading, exclusive for a change. A missing file has no records.
    qx_result open(bool exclusive);
    // The record at *offset: its body, *offset moved past it. QX_CODE_END_OF_FILE at the
    // end, QX_CODE_CORRUPTED for a damaged record.
    qx_result record_at(std::size_t* offset, std::string_view* body) const;
    qx_result count(std::uint32_t* count) const;
    // Rewrites the file whole (root, 0600); needs the exclusive lock.
    qx_result replace(std::string_view bytes) const;
    const std::string& bytes() const { return bytes_; }

  private:
    std::string path_;
    std::string bytes_;
    int lock_fd_ = -1;
};

qx_result credentials_file_path(std::string* path);
std::string encrypt_credentials(const char* share, const char* user, const char* password);
qx_result decrypt_credentials(std::string_view body, Secret* share, Secret* user, Secret* password);
qx_result hand_out_text(qx_char** out, const std::string& text);

} // namespace talvek::service
