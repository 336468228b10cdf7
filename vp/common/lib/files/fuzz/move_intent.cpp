// Move intent records with any bytes: a record that decodes names only
// absolute paths without NULs, and encodes to a record that decodes to the
// same move (the encoding is the decoder's one form of it).
#include <cstdint>
#include <vector>

#include "fuzz_runtime.h"
#include "move_intent.h"

using talvek::testing::fuzz_check;
using VP::files_internal::MoveIntent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    MoveIntent intent;
    if (!VP::files_internal::DecodeMoveIntent(bytes, intent))
        return 0;
    for (const std::string* path : {&intent.source_path, &intent.destination_path, &intent.copy.temp_path})
        fuzz_check(!path->empty() && (*path)[0] == '/' && path->find('\0') == std::string::npos);
    const std::vector<std::uint8_t> encoded = VP::files_internal::EncodeMoveIntent(intent);
    fuzz_check(encoded.size() == bytes.size());
    MoveIntent again;
    fuzz_check(VP::files_internal::DecodeMoveIntent(encoded, again));
    fuzz_check(VP::files_internal::EncodeMoveIntent(again) == encoded);
    fuzz_check(again.package == intent.package && again.pool_path == intent.pool_path &&
               again.source_path == intent.source_path && again.destination_path == intent.destination_path &&
               again.copy.temp_path == intent.copy.temp_path && again.source.size == intent.source.size &&
               again.source.ino == intent.source.ino && again.copy.ino == intent.copy.ino);
    return 0;
}
