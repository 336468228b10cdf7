// The stored credentials file with any bytes: records are walked only inside
// the file, each record that unscrambles names three texts that scramble
// back to the same record, and the public reads agree with the walk.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_memory.h"
#include "stored_credentials_internal.h"

using talvek::testing::fuzz_check;
using namespace talvek::service;

// Writes the input as the credentials file, walks it record by record through CredentialsFile,
// then reads it again through the public functions and compares. The walk's count and whether it
// reached the end of the file carry over from the first half to the second. When the walk stops
// early, the public count must fail rather than report the records before that point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime({"var/lib/talvek"});
    std::string path;
    fuzz_check(qx_succeeded(credentials_file_path(&path)));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::uint32_t walked = 0;
    bool whole = true;
    {
        // The block ends this object's life before the public functions go to the same file.
        CredentialsFile file;
        fuzz_check(qx_succeeded(file.open(false)));
        std::size_t offset = 0;
        std::string_view body;
        for (qx_result r; qx_succeeded(r = file.record_at(&offset, &body));) {
            fuzz_check(offset <= size && body.data() >= file.bytes().data() &&
                       body.data() + body.size() <= file.bytes().data() + file.bytes().size());
            ++walked;
            Secret share, user, password;
            if (qx_succeeded(decrypt_credentials(body, &share, &user, &password)))
                fuzz_check(encrypt_credentials(share.text.c_str(), user.text.c_str(),
                                               password.text.c_str()) == body);
        }
        // The loop ends on a failed result, at the end of the file as well as at a bad record, so
        // the offset has to tell the two apart.
        whole = offset == size;
    }
    std::uint32_t count = 0;
    const qx_result r = vp_GetStoredNetworkShareCredentialsCount(&count);
    fuzz_check(qx_succeeded(r) == whole);
    if (whole) {
        fuzz_check(count == walked);
        // A counted record need not unscramble, so a failed read is no error here.
        for (std::uint32_t i = 0; i < count; ++i) {
            qx_char *share = nullptr, *user = nullptr, *password = nullptr;
            (void)vp_AcquireNetworkShareCredentials(i, &share, &user, &password);
            qx_memory_deallocate(share);
            qx_memory_deallocate(user);
            qx_memory_deallocate(password);
        }
    }
    return 0;
}
