// The stored credentials file: records, scrambling, reading, storing and
// deleting. Readers hold a shared flock on "sc.bin.lock" beside the file,
// changes an exclusive one; changes rewrite the file whole (root, 0600).
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"
#include "qx/qx_string.h"
#include "stored_credentials_internal.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_settings.h"

namespace talvek::service {

namespace {

// Keeps share credentials as scrambled records in one file and finds, adds and removes them by
// walking the records from the start. A public call opens a CredentialsFile, which takes the lock
// and loads the whole file, then steps through it with record_at. Changes build the complete new
// contents in memory and pass them to replace() while the same object still holds the exclusive
// lock, so no other cooperating process can change the file between the read and the write. Plain
// texts and file bytes are held in objects that wipe them on destruction.
constexpr std::uint32_t kLengthMost = 0x7FFFFFFBu;
// Records carry no note of the mask they were written with, so changing this setting makes
// existing records undecodable.
constexpr char kMaskSetting[] = "StoredCredentialsMask";

} // namespace

Secret::~Secret()
{
    wipe();
}

void Secret::wipe()
{
    // Wiping must come before clear(), which sets the size to 0 and would leave nothing to
    // overwrite. explicit_bzero is used because a plain memset on memory about to be freed may be
    // optimised away.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

std::uint8_t credentials_mask()
{
    qx_settings_domain_handle domain = nullptr;
    qx_settings_group_handle group = nullptr;
    std::uint64_t value = kBuiltInCredentialsMask;
    if (qx_succeeded(VP::GetDomainAndGroupHandlesForSettings(&domain, &group))) {
        std::uint64_t stored = 0;
        // A stored value above 0xFF is ignored rather than cut to a byte, and the built-in mask
        // stays in force.
        if (qx_succeeded(qx_settings_get_unsigned_int(group, kMaskSetting, &stored)) && stored <= 0xFF)
            value = stored;
        qx_settings_group_close(group);
        qx_settings_domain_close(domain);
    }
    return static_cast<std::uint8_t>(value);
}

// Adds the length and the position to each byte, then applies the mask and identity with XOR. For
// a 6-byte text starting with 'a' (0x61), mask 0x5C and identity byte 0: 0x61 + 6 + 0 = 0x67, and
// 0x67 ^ 0x5C = 0x3B. Because the length takes part, a body can only be reversed whole.
std::string scramble_credentials(std::string_view plain, std::uint8_t mask, const std::uint8_t unique[16])
{
    const std::size_t length = plain.size();
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(((static_cast<std::uint8_t>(plain[i]) + length + i) & 0xFF) ^ mask ^
                                   unique[i % 16]);
    return out;
}

std::string unscramble_credentials(std::string_view body, std::uint8_t mask, const std::uint8_t unique[16])
{
    const std::size_t length = body.size();
    std::string out(length, '\0');
    // Undoes the steps in reverse order, XOR first: 0x3B ^ 0x5C = 0x67, minus 6 and 0 gives 0x61.
    // The subtraction may wrap below zero, which does no harm because only the low byte is kept.
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(
            ((static_cast<std::uint8_t>(body[i]) ^ mask ^ unique[i % 16]) - length - i) & 0xFF);
    return out;
}

qx_result credentials_file_path(std::string* path)
{
    // The smart pointer frees the allocated path once it has been copied into the string.
    qx_memory_ptr<qx_char> raw(VP::GetStoredCredentialsFilePath());
    if (!raw) {
        qx_result r = qx_error(QX_CODE_GENERIC);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the path of the stored credentials file Result is %_r (%_z)", &r, &r);
        return r;
    }
    *path = raw.get();
    return qx_success();
}

CredentialsFile::~CredentialsFile()
{
    if (!bytes_.empty())
        explicit_bzero(bytes_.data(), bytes_.size());
    // Closing the descriptor releases the flock, so an object must outlive every use of its bytes
    // and any replace() that depends on them.
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// Call it once per object, since the bytes read are appended to `bytes_`. On failure the object
// can simply be destroyed; the destructor closes whatever lock descriptor was opened.
qx_result CredentialsFile::open(bool exclusive)
{
    qx_result r = credentials_file_path(&path_);
    if (qx_failed(r))
        return r;
    const std::string lock_path = path_ + ".lock";
    // The lock has a file of its own, created on demand, so it can be taken before any credentials
    // file exists. flock waits until a conflicting holder lets go.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the stored credentials file %s, errno = %d",
               path_.c_str(), errno);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The lock stays held here, so a caller with the exclusive lock can go on to create the
        // first file.
        if (errno == ENOENT)
            return qx_success(); // no file yet: no records
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the stored credentials file %s, errno = %d",
               path_.c_str(), errno);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is repeated; it is neither an error nor the end of the
        // file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const bool failed = n < 0;
            ::close(fd);
            // The stack buffer still holds file contents, so it is cleared on the success path and
            // the failure path alike.
            explicit_bzero(chunk, sizeof chunk);
            if (failed) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to read the buffer's contents, errno = %d",
                       errno);
                return qx_error(QX_CODE_UNEXPECTED);
            }
            return qx_success();
        }
        bytes_.append(chunk, static_cast<std::size_t>(n));
    }
}

// A file with one 6-byte body is 10 bytes long: the first call moves the offset from 0 to 10, and
// the next finds it equal to the size and reports the end. Two stray bytes after that would count
// as damage, because a length needs four. On any error `*offset` and `*body` stay as they were.
// The body points into `bytes_` and is valid only while this object lives.
qx_result CredentialsFile::record_at(std::size_t* offset, std::string_view* body) const
{
    const std::size_t o = *offset, size = bytes_.size();
    if (size == o)
        return qx_error(QX_CODE_END_OF_FILE);
    if (size < o + 4) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "There isn't enough space in the file for the current buffer's size");
        return qx_error(QX_CODE_CORRUPTED);
    }
    const std::uint32_t length = qx_get_le32(reinterpret_cast<const std::uint8_t*>(bytes_.data() + o));
    // Written as a subtraction so the check itself can't overflow. Past it, offset + 4 + length is
    // at most 0x7FFFFFFF, which keeps the sums below in range.
    if (o > kLengthMost || length > kLengthMost - o) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Buffer size too large(%u bytes), file must be corrupted",
               length);
        return qx_error(QX_CODE_CORRUPTED);
    }
    if (size < o + 4 + length) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "There isn't enough space in the file for the current buffer");
        return qx_error(QX_CODE_CORRUPTED);
    }
    *body = std::string_view(bytes_).substr(o + 4, length);
    *offset = o + 4 + length;
    return qx_success();
}

qx_result CredentialsFile::count(std::uint32_t* count) const
{
    std::size_t offset = 0;
    std::string_view body;
    std::uint32_t n = 0;
    for (;;) {
        const qx_result r = record_at(&offset, &body);
        // `*count` is written only when the walk ends exactly at the end of the file; a damaged
        // record returns its error and leaves the output alone.
        if (qx_is_code(r, QX_CODE_END_OF_FILE)) {
            *count = n;
            return qx_success();
        }
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Buffer at current position is corrupted Result is %_r (%_z)", &r, &r);
            return r;
        }
        ++n;
    }
}

// Each step runs only if the ones before it succeeded, and `error` keeps the first failure.
qx_result CredentialsFile::replace(std::string_view bytes) const
{
    talvek::AtomicFile file;
    int error = file.open(path_);
    // Only root may read the file, whatever mode or owner an older copy had.
    if (error == 0 && ::fchmod(file.fd(), 0600) != 0)
        error = errno;
    // Changing the owner needs root, so the step is skipped for other users instead of failing the
    // whole write.
    if (error == 0 && ::geteuid() == 0 && ::fchown(file.fd(), 0, 0) != 0)
        error = errno;
    // Contents go in after mode and owner are set, so they are never in the file under wider
    // access.
    if (error == 0)
        error = file.write_all(bytes);
    // Commit comes last, once all bytes are written; after any failure the new file is discarded
    // instead.
    if (error == 0)
        error = file.commit();
    if (error != 0) {
        file.discard();
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to write the new file contents to the file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    return qx_success();
}

// Rebuilds the identity and mask on each call and splits the plain text at its three NULs. A wrong
// mask or identity usually shows up as a broken layout, reported as QX_CODE_CORRUPTED. The outputs
// are filled only after the checks have passed.
qx_result decrypt_credentials(std::string_view body, Secret* share, Secret* user, Secret* password)
{
    std::uint8_t unique[16];
    GetUnique(unique);
    Secret plain;
    plain.text = unscramble_credentials(body, credentials_mask(), unique);
    explicit_bzero(unique, sizeof unique);
    const std::string& p = plain.text;
    // Three empty texts still leave three NULs, so nothing shorter than 3 bytes is valid. The
    // check on the last byte also guarantees that the search for the first NUL succeeds.
    if (p.size() < 3 || p.back() != '\0') {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The decrypted buffer does not end with null terminator");
        return qx_error(QX_CODE_CORRUPTED);
    }
    const std::size_t first = p.find('\0');
    const std::size_t second = p.find('\0', first + 1);
    // The third NUL must be the last byte, which rejects both too few and too many texts. For
    // "s\0u\0p\0" the NULs are at 1, 3 and 5, and 5 is size - 1.
    if (second == std::string::npos || p.find('\0', second + 1) != p.size() - 1) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "The sum of the strings sizes in the encrypted buffer does not match the size of the buffer "
               "itself");
        return qx_error(QX_CODE_CORRUPTED);
    }
    share->text.assign(p, 0, first);
    user->text.assign(p, first + 1, second - first - 1);
    // The 2 taken off covers the second NUL's own position and the final NUL: with size 6 and
    // second = 3, one character is copied from position 4.
    password->text.assign(p, second + 1, p.size() - second - 2);
    return qx_success();
}

// The same input on the same machine with the same mask gives the same body, which
// vp_StoreNetworkShareCredentials relies on to spot duplicates. The body is the three lengths plus
// 3 bytes for the NULs.
std::string encrypt_credentials(const char* share, const char* user, const char* password)
{
    Secret plain;
    plain.text.append(share).append(1, '\0').append(user).append(1, '\0').append(password).append(1, '\0');
    std::uint8_t unique[16];
    GetUnique(unique);
    std::string body = scramble_credentials(plain.text, credentials_mask(), unique);
    explicit_bzero(unique, sizeof unique);
    return body;
}

qx_result hand_out_text(qx_char** out, const std::string& text)
{
    return qx_string_duplicate(out, text.c_str());
}

} // namespace talvek::service

using namespace talvek::service;

qx_result vp_GetStoredCredentialsFilePath(qx_char** path)
{
    if (path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *path = VP::GetStoredCredentialsFilePath();
    return *path != nullptr ? qx_success() : qx_error(QX_CODE_GENERIC);
}

qx_result vp_GetStoredNetworkShareCredentialsCount(std::uint32_t* count)
{
    if (count == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of credentials count");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The shared lock lasts until this object goes out of scope, so the count comes from one
    // consistent state of the file.
    CredentialsFile file;
    if (qx_failed(file.open(false))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the stored credentials file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const qx_result r = file.count(count);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to traverse the buffers in the credentials file Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result vp_AcquireNetworkShareCredentials(std::uint32_t index, qx_char** share_path, qx_char** user_name,
                                            qx_char** password)
{
    // Each null output gets its own log line before the joint check returns, so one call reports
    // them all.
    if (share_path == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of share path");
    if (user_name == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of user name");
    if (password == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of password");
    if (share_path == nullptr || user_name == nullptr || password == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *share_path = *user_name = *password = nullptr;
    CredentialsFile file;
    if (qx_failed(file.open(false))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the stored credentials file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    std::size_t offset = 0;
    std::string_view body;
    // Records differ in length, so reaching one means stepping over all before it. With 2 records,
    // index 5 runs out here at i = 2.
    for (std::uint32_t i = 0; i < index; ++i) {
        qx_result r = file.record_at(&offset, &body);
        if (qx_is_code(r, QX_CODE_END_OF_FILE)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Specified index %u is too big, there are only %u buffers in the file", index, i);
            return qx_error(QX_CODE_INDEX_OUT_OF_RANGE);
        }
        if (qx_failed(r)) {
            QX_LOG(
                QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                "Unable to traverse the buffers in the file to reach the one at index %u Result is %_r (%_z)",
                index, &r, &r);
            return r;
        }
    }
    qx_result r = file.record_at(&offset, &body);
    // Catches an index equal to the number of records: with 2 records, index 2 passes the loop and
    // finds the end here.
    if (qx_is_code(r, QX_CODE_END_OF_FILE)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Specified index %u is one greater than the limit", index);
        return qx_error(QX_CODE_INDEX_OUT_OF_RANGE);
    }
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the buffer at index %u Result is %_r (%_z)",
               index, &r, &r);
        return r;
    }
    Secret share, user, secret;
    r = decrypt_credentials(body, &share, &user, &secret);
    if (qx_succeeded(r)) {
        r = hand_out_text(share_path, share.text);
        if (qx_succeeded(r))
            r = hand_out_text(user_name, user.text);
        if (qx_succeeded(r))
            r = hand_out_text(password, secret.text);
        // Either all three texts are handed out or none: copies already made are wiped and freed,
        // and the outputs go back to null.
        if (qx_failed(r)) {
            vp_ReleaseNetworkShareCredentials(*share_path, *user_name, *password);
            *share_path = *user_name = *password = nullptr;
        }
    }
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to decrypt the credentials at index %u Result is %_r (%_z)", index, &r, &r);
    return r;
}

qx_result vp_StoreNetworkShareCredentials(const qx_char* share_path, const qx_char* user_name,
                                          const qx_char* password)
{
    if (share_path == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as share path");
    if (user_name == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as user name");
    if (password == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as password");
    if (share_path == nullptr || user_name == nullptr || password == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Secret body;
    // Scrambled before the file is opened, so the settings and identity lookups don't lengthen the
    // time the exclusive lock is held.
    body.text = encrypt_credentials(share_path, user_name, password);
    CredentialsFile file;
    if (qx_failed(file.open(true))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the stored credentials file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    std::size_t offset = 0;
    std::string_view existing;
    for (;;) {
        const qx_result r = file.record_at(&offset, &existing);
        if (qx_is_code(r, QX_CODE_END_OF_FILE))
            break;
        // A damaged record stops the store, since a record appended after it could not be reached
        // by walking.
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the buffers from the stored credentials file Result is %_r (%_z)", &r, &r);
            return r;
        }
        // Compares scrambled bodies, so only an exact repeat of share, user and password is
        // refused. The same share with another password is added as a further record.
        if (existing == body.text) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "These credentials for share %_s are already stored in the file", share_path);
            return qx_error(QX_CODE_ALREADY_EXISTS);
        }
    }
    Secret contents;
    // Reserving the final size first lets the append fit without moving the text and leaving an
    // unwiped copy behind.
    contents.text.reserve(file.bytes().size() + 4 + body.text.size());
    contents.text = file.bytes();
    std::uint8_t length[4];
    qx_put_le32(length, static_cast<std::uint32_t>(body.text.size()));
    contents.text.append(reinterpret_cast<const char*>(length), 4).append(body.text);
    const qx_result r = file.replace(contents.text);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to append the encrypted credentials to the storage file Result is %_r (%_z)", &r, &r);
    return r;
}

namespace {

// Serves both kinds of delete. By index, `share_path` is null and one record goes; by path, every
// record with exactly that share text goes, and the index is set out of reach.
qx_result DeleteStoredCredentials(const qx_char* share_path, std::uint32_t index)
{
    CredentialsFile file;
    if (qx_failed(file.open(true))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open credentials file for reading, errno = %d",
               errno);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // A missing file has no bytes either, so it ends here too with QX_CODE_NOT_FOUND.
    if (file.bytes().empty()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The managed passwords file is empty");
        return qx_error(QX_CODE_NOT_FOUND);
    }
    std::uint32_t count = 0;
    // Walks the whole file before anything is decrypted or rewritten, so a damaged file is left as
    // it is.
    qx_result r = file.count(&count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of buffers in the file Result is %_r (%_z)", &r, &r);
        return r;
    }
    Secret kept;
    kept.text.reserve(file.bytes().size());
    bool dropped = false;
    std::size_t offset = 0;
    std::uint32_t counter = index;
    for (;;) {
        const std::size_t start = offset;
        std::string_view body;
        r = file.record_at(&offset, &body);
        if (qx_is_code(r, QX_CODE_END_OF_FILE))
            break;
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to fill the preserved contents buffer Result is %_r (%_z)", &r, &r);
            return r;
        }
        // The counter hits zero at the wanted record and then wraps to 0xFFFFFFFF: index 1 gives
        // 1, 0, 0xFFFFFFFF. Deleting by index involves no decryption, so it also removes records
        // that can't be decoded.
        bool drop = counter == 0;
        --counter;
        if (!drop && share_path != nullptr) {
            Secret share, user, password;
            const qx_result d = decrypt_credentials(body, &share, &user, &password);
            // A record that can't be decoded can't be matched to a path, so it is kept and the
            // walk goes on.
            if (qx_failed(d))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Unable to decrypt the current credentials Result is %_r (%_z)", &d, &d);
            else
                drop = share.text == share_path;
        }
        // Kept records are copied as raw bytes from `start`, length field included, so they never
        // need scrambling again.
        if (drop)
            dropped = true;
        else
            kept.text.append(file.bytes(), start, offset - start);
    }
    // Without a match the file is not rewritten.
    if (!dropped) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The credentials to be removed are not in the file");
        return qx_error(QX_CODE_NOT_FOUND);
    }
    // Removing the last record writes an empty file, which later reads treat as having no records.
    return file.replace(kept.text);
}

} // namespace

qx_result vp_DeleteStoredNetworkShareCredentials(std::uint32_t index)
{
    return DeleteStoredCredentials(nullptr, index);
}

qx_result vp_DeleteStoredNetworkShareCredentials(const qx_char* share_path)
{
    if (share_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // This index can't be reached: each record takes at least 4 bytes and record_at refuses
    // offsets above 0x7FFFFFFB, so the counter never gets down to zero.
    return DeleteStoredCredentials(share_path, 0xFFFFFFFFu);
}

void vp_ReleaseNetworkShareCredentials(qx_char* share_path, qx_char* user_name, qx_char* password)
{
    for (qx_char* text : {share_path, user_name, password}) {
        if (text == nullptr)
            continue;
        // The length is found from the NUL, so a text must still be terminated as it was handed
        // out. The three pointers must differ, as each non-null one is freed.
        explicit_bzero(text, std::strlen(text) + 1);
        qx_memory_deallocate(text);
    }
}
