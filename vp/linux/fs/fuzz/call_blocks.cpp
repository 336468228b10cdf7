// The kernel-call blocks of talvek_fs.lpc: any bytes as any path call's
// block; what the decoder accepts encodes back to the same bytes (the part a
// path call is made of), and what the encoder writes decodes to the same
// fields. The fixed blocks (4 and 5) round-trip too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_runtime.h"
#include "kova/kova_call_blocks.h"

namespace {

constexpr std::uint32_t kFunctions[] = {VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE, VPCORE_SYSCTL_FILE_OBJECT_LOCK,
                                        VPCORE_SYSCTL_FILE_OBJECT_UNLOCK, VPCORE_SYSCTL_FILE_OBJECT_NOTIFY,
                                        VPCORE_SYSCTL_GET_POOL_STATUS};

bool same_call(const kova_path_call& a, const kova_path_call& b)
{
    return a.function == b.function && std::memcmp(a.pool.bytes, b.pool.bytes, 16) == 0 &&
           a.event == b.event && a.has_path == b.has_path && a.path == b.path;
}

void fixed_blocks(std::span<const std::uint8_t> bytes)
{
    using talvek::testing::fuzz_check;
    if (bytes.size() < KOVA_DISK_FULL_BLOCK_SIZE)
        return;
    std::uint8_t block[KOVA_DISK_FULL_BLOCK_SIZE];
    std::memcpy(block, bytes.data(), sizeof block);
    QXGUID pool, member;
    kova_decode_disk_full(block, &pool, &member);
    std::uint8_t again[KOVA_DISK_FULL_BLOCK_SIZE] = {};
    kova_encode_disk_full(pool, member, again);
    fuzz_check(std::memcmp(block, again, sizeof block) == 0);
    const std::uint64_t free_bytes = kova_decode_disk_full_answer(block);
    kova_encode_disk_full_answer(free_bytes, again);
    fuzz_check(kova_decode_disk_full_answer(again) == free_bytes);

    std::uint8_t status[KOVA_POOL_STATUS_BLOCK_SIZE];
    std::memcpy(status, bytes.data(), sizeof status);
    const QXGUID guid = kova_decode_pool_status(status);
    std::uint8_t status_again[KOVA_POOL_STATUS_BLOCK_SIZE] = {};
    kova_encode_pool_status(guid, status_again);
    fuzz_check(std::memcmp(status, status_again, sizeof status) == 0);
    kova_encode_pool_status_answer(qx_get_le32(status), status_again);
    fuzz_check(kova_decode_pool_status_answer(status_again) == qx_get_le32(status));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using talvek::testing::fuzz_check;
    if (size == 0)
        return 0;
    const std::uint32_t function = kFunctions[data[0] % (sizeof kFunctions / sizeof kFunctions[0])];
    const std::span<const std::uint8_t> block(data + 1, size - 1);
    fixed_blocks(block);

    kova_path_call call;
    const kova_block_fault fault = kova_decode_path_call(function, block, &call);
    const std::size_t head = kova_path_head_size(function);
    fuzz_check((head == 0) <= (fault == kova_block_fault::size));
    if (fault == kova_block_fault::none) {
        fuzz_check(call.path.find('\0') == std::string_view::npos);
        std::vector<std::uint8_t> again;
        fuzz_check(qx_succeeded(kova_encode_path_call(call, &again)));
        // The fixed part and the path come back byte for byte; a lock or
        // notify block may carry bytes after its path, which are not part of it.
        fuzz_check(again.size() <= block.size());
        if (function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE)
            fuzz_check(again.size() == block.size());
        fuzz_check(std::equal(again.begin(), again.end(), block.begin()));
    }

    // Fields from the input, encoded and read back.
    if (head != 0 && block.size() >= 20) {
        kova_path_call made;
        made.function = function;
        std::memcpy(made.pool.bytes, block.data(), 16);
        made.event = static_cast<std::int32_t>(qx_get_le32(block.data() + 16));
        made.path = std::string_view(reinterpret_cast<const char*>(block.data() + 20), block.size() - 20);
        made.has_path =
            !(function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE && made.path.empty() && (data[0] & 0x80));
        std::vector<std::uint8_t> bytes;
        const bool encoded = qx_succeeded(kova_encode_path_call(made, &bytes));
        fuzz_check(encoded == (made.path.find('\0') == std::string_view::npos));
        if (encoded) {
            kova_path_call read;
            fuzz_check(kova_decode_path_call(function, bytes, &read) == kova_block_fault::none);
            if (function != VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE)
                made.pool = QXGUID{};
            if (function != VPCORE_SYSCTL_FILE_OBJECT_NOTIFY)
                made.event = 0;
            fuzz_check(same_call(made, read));
        }
    }
    return 0;
}
