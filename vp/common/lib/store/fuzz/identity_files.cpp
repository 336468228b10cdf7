// Volume identity files and the pending-removal list with any bytes. An
// identity that reads is written back to the layout's own bytes and reads
// the same again; the pending list answers membership by what it holds, and
// an append or a removal leaves exactly the list asked for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "child_program.h"
#include "store_fuzz_support.h"

using talvek::testing::fuzz_check;

namespace {

bool same(const QXGUID& a, const QXGUID& b)
{
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Only an identity with every part present goes through the round trip; any other input ends at
// the early return.
void identity(const std::string& volume, const std::string& bytes)
{
    const std::string file = vpstore::GetVPFileName(volume.c_str(), vpstore::VPFileKind::Identity);
    storefuzz::write_bytes(file, bytes);
    QXGUID guid{}, pool{};
    qx_char* name = nullptr;
    std::uint32_t address = 0;
    const qx_result r =
        vpstore::ReadContentsFromVolumeGuidFile(volume.c_str(), &guid, &pool, &name, &address, false);
    // Owned before the result is tested, so the name is freed on the early return too.
    const qx_memory_ptr<qx_char> owned(name);
    // A part the file lacks may be answered with a code that is not a failure, so the code must be
    // zero as well.
    if (qx_failed(r) || qx_result_code(r) != 0 || !owned)
        return;
    const std::string text = owned.get();
    fuzz_check(qx_succeeded(
        vpstore::WriteContentsToVolumeGuidFile(volume.c_str(), guid, pool, text.c_str(), address)));
    const std::string written = talvek::testing::read_whole_file(file);
    // The fixed 40 bytes are two GUIDs (32), the name length (4) and the address (4); the name
    // adds its NUL. "abc" gives 3 + 1 + 40 = 44.
    fuzz_check(written.size() == text.size() + 1 + 40);
    QXGUID guid2{}, pool2{};
    qx_char* name2 = nullptr;
    std::uint32_t address2 = 0;
    fuzz_check(qx_succeeded(
        vpstore::ReadContentsFromVolumeGuidFile(volume.c_str(), &guid2, &pool2, &name2, &address2, false)));
    const qx_memory_ptr<qx_char> owned2(name2);
    // `owned2` is tested before the comparison that would read through a null name.
    fuzz_check(same(guid, guid2) && same(pool, pool2) && address == address2 && owned2 &&
               text == owned2.get());
}

void pending(const std::string& bytes, const QXGUID& probe)
{
    qx_char* raw = VP::GetPathOfPendingPoolInfoRemovalMembersFile();
    fuzz_check(raw != nullptr);
    const std::string path = raw;
    qx_memory_deallocate(raw);
    storefuzz::write_bytes(path, bytes);
    const qx_result member = vpstore::MemberIsPendingPoolInfoRemoval(probe, false);
    if (qx_failed(member)) {
        // A list of whole GUIDs, the empty one included, must be readable; only a partial last
        // entry excuses a failure.
        fuzz_check(bytes.size() % 16 != 0);
        return;
    }
    bool listed = false;
    // Whole entries only: of 40 bytes, offsets 0 and 16 are compared and the last 8 ignored.
    for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16)
        listed = listed || std::memcmp(bytes.data() + at, probe.bytes, 16) == 0;
    fuzz_check(qx_is_code(member, listed ? QX_CODE_YES : QX_CODE_NO));
    // The probe may be listed already, so QX_CODE_ALREADY_MARKED has to pass as success here.
    fuzz_check(qx_succeeded(vpstore::AppendGuidToPendingList(probe)));
    fuzz_check(qx_is_code(vpstore::MemberIsPendingPoolInfoRemoval(probe, false), QX_CODE_YES));
    fuzz_check(qx_succeeded(vpstore::RemoveGuidFromPendingPoolInfoRemovalMembersFile(probe)));
    fuzz_check(qx_is_code(vpstore::MemberIsPendingPoolInfoRemoval(probe, false), QX_CODE_NO));
    const std::string left = talvek::testing::read_whole_file(path);
    std::string expected;
    // Every copy of the probe goes, and the rest keep their order and duplicates: A B A B without
    // A leaves B B.
    for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16)
        if (std::memcmp(bytes.data() + at, probe.bytes, 16) != 0)
            expected.append(bytes, at, 16);
    fuzz_check(left == expected);
    std::remove(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& folder = storefuzz::started_store();
    const std::string volume = folder + "/../volume";
    std::filesystem::create_directories(volume);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    identity(volume, bytes);
    QXGUID probe{};
    // The probe is the list's own first entry, so it is found; under 16 bytes it stays zero and no
    // whole entry can match.
    if (size >= 16)
        std::memcpy(probe.bytes, data, 16);
    pending(bytes, probe);
    return 0;
}
