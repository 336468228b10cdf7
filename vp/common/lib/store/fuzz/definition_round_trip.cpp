// Setters with any values: every value a setter accepts is saved in a file
// the reader loads, and reads back as it was set (an empty text and no text
// are one). A refused value changes neither the file nor memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "child_program.h"
#include "store_fuzz_support.h"

using talvek::testing::fuzz_check;

namespace {

// The bytes of one run: a cursor that never reads past them.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    // Past the end it yields 0, so a setter still gets a value when the input runs out in the
    // middle of a step.
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // Puts the first byte highest: 00 00 01 02 gives 258. Missing bytes count as zero, so a lone
    // final 01 gives 16777216.
    std::uint32_t number()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    // Reads a length byte, then at most that many bytes. The text is cut at the first NUL because
    // setters take C strings and would see no more, while the checks compare the whole value. With
    // 05 61 62 00 63 left, n is 4, the cursor moves past all four and the result is "ab".
    std::string text()
    {
        const std::size_t wanted = byte();
        const std::size_t n = std::min(wanted, size - std::min(at, size));
        std::string t(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return t.substr(0, t.find('\0'));
    }
};

// Turns a null result into "", which is what makes no text and empty text compare equal. The
// getter's buffer is copied before it is freed here.
std::string pool_text(qx_result (*get)(VP_POOL_HANDLE, qx_char**), VP_POOL_HANDLE pool)
{
    qx_char* raw = nullptr;
    fuzz_check(qx_succeeded(get(pool, &raw)));
    std::string t = raw != nullptr ? raw : "";
    qx_memory_deallocate(raw);
    return t;
}

std::string member_text(qx_result (*get)(VP_MEMBER_HANDLE, qx_char**), VP_MEMBER_HANDLE member)
{
    qx_char* raw = nullptr;
    fuzz_check(qx_succeeded(get(member, &raw)));
    std::string t = raw != nullptr ? raw : "";
    qx_memory_deallocate(raw);
    return t;
}

// T comes from the getter's output type, so each value is compared at the width and sign the store
// uses.
template <typename T, typename H> T value_of(qx_result (*get)(H, T*), H handle)
{
    T v{};
    fuzz_check(qx_succeeded(get(handle, &v)));
    return v;
}

// `check` tells whether a store holds the value that was set.
using Check = std::function<bool(VP_POOL_HANDLE, VP_MEMBER_HANDLE)>;

// Sets check before calling the setter and returns the setter's result. The lambdas capture values
// by copy because they outlive this call, and take handles as parameters because the caller runs
// them again after a reload, with new handles.
qx_result apply_one(std::uint8_t which, VP_POOL_HANDLE p, VP_MEMBER_HANDLE m, Input& in, Check& check)
{
    // Cases 0 to 12 are named and the remainder 13 goes to default, so a selector byte of 27 sets
    // the mount point and device name.
    switch (which % 14) {
    case 0: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) { return pool_text(vpd_GetPoolName, p) == v; };
        return vpd_SetPoolName(p, v.c_str());
    }
    case 1: {
        // Narrowed to 0 to 5, as a raw 32-bit number would rarely hit a small code.
        const std::uint32_t v = in.number() % 6;
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) { return value_of(vpd_GetPoolStrategy, p) == v; };
        return vpd_SetPoolStrategy(p, v);
    }
    case 2: {
        const std::uint32_t v = in.number() % 6;
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) {
            return value_of(vpd_GetPoolSecondaryStrategy, p) == v;
        };
        return vpd_SetPoolSecondaryStrategy(p, v);
    }
    case 3: {
        const std::uint32_t v = in.number();
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) {
            return value_of(vpd_GetPoolAmbiguityResolution, p) == v;
        };
        return vpd_SetPoolAmbiguityResolution(p, v);
    }
    case 4: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) {
            return pool_text(vpd_GetPoolMountPointForCurrentMachine, p) == v;
        };
        return vpd_SetPoolMountPointForCurrentMachine(p, v.c_str());
    }
    case 5: {
        const std::int32_t v = in.byte() & 1;
        check = [v](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) {
            return value_of(vpd_GetPoolAutomountPreferenceForCurrentMachine, p) == v;
        };
        return vpd_SetPoolAutomountPreferenceForCurrentMachine(p, v);
    }
    case 6: {
        // The status byte is taken before the text; swapping the two reads would change what
        // existing inputs mean.
        const std::uint32_t status = in.byte() % 6;
        const std::string path = in.text();
        check = [status, path](VP_POOL_HANDLE p, VP_MEMBER_HANDLE) {
            std::uint32_t s = 0;
            // Not freed, unlike the buffers in pool_text: this getter hands out a const pointer.
            const qx_char* stored = nullptr;
            fuzz_check(qx_succeeded(vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(p, &s, &stored)));
            return s == status && path == (stored != nullptr ? stored : "");
        };
        return vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(p, status, path.c_str());
    }
    case 7: {
        const std::uint32_t v = in.number() % 128;
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) { return value_of(vpd_GetMemberSoftLimit, m) == v; };
        return vpd_SetMemberSoftLimit(m, v);
    }
    case 8: {
        const std::uint32_t v = in.number() % 128;
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) {
            return value_of(vpd_GetMemberOptimizationLimit, m) == v;
        };
        return vpd_SetMemberOptimizationLimit(m, v);
    }
    case 9: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) { return member_text(vpd_GetMemberColour, m) == v; };
        return vpd_SetMemberColour(m, v.c_str());
    }
    case 10: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) {
            return member_text(vpd_GetMemberAffinity, m) == v;
        };
        return vpd_SetMemberAffinity(m, v.c_str());
    }
    case 11: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) {
            return member_text(vpd_GetMemberSuggestedPath, m) == v;
        };
        return vpd_SetMemberSuggestedPath(m, v.c_str());
    }
    case 12: {
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) {
            return member_text(vpd_GetMemberSuggestedName, m) == v;
        };
        return vpd_SetMemberSuggestedName(m, v.c_str());
    }
    default: {
        // One text goes to two setters. They have to agree on what they refuse: if the first saved
        // it and the second refused, the caller would see a failure with a changed file.
        const std::string v = in.text();
        check = [v](VP_POOL_HANDLE, VP_MEMBER_HANDLE m) {
            return member_text(vpd_GetMemberOriginalMountPointForCurrentMachine, m) == v &&
                   member_text(vpd_GetMemberDeviceName, m) == v;
        };
        const qx_result r = vpd_SetMemberOriginalMountPointForCurrentMachine(m, v.c_str());
        return qx_failed(r) ? r : vpd_SetMemberDeviceName(m, v.c_str());
    }
    }
}

} // namespace

// The fuzzer calls this many times in one process, so each run clears the store at both ends and
// removes its file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    storefuzz::started_store();
    vpd_Clear();
    VP_POOL_HANDLE pool = nullptr;
    fuzz_check(qx_succeeded(vpd_CreatePool(&pool)));
    // Fixed, so that the input bytes alone decide what differs between runs.
    const QXGUID volume = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    VP_MEMBER_HANDLE member = nullptr;
    fuzz_check(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &volume, 1, &member)));
    std::string file;
    {
        // The lock covers the internal calls that work on the raw pool, and is released before the
        // steps begin.
        vpstore::StoreLock lock;
        fuzz_check(qx_succeeded(vpstore::GetVPDFilePath(vpstore::PoolHandleIsValid(pool, false), &file)));
    }
    Input in{data, size};
    // Stops after eight steps or when the bytes run out, which bounds the file writes and reloads
    // of one run.
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        Check check;
        // Taken before the setter runs, so that a refusal can be compared byte for byte.
        const std::string before = talvek::testing::read_whole_file(file);
        const qx_result r = apply_one(in.byte(), pool, member, in, check);
        if (qx_failed(r)) {
            fuzz_check(talvek::testing::read_whole_file(file) == before);
            continue;
        }
        // What was set is in memory, and in the file a restart loads.
        fuzz_check(check(pool, member));
        // Drops the pool from memory, so the second check can only pass on what the file held.
        // Both old handles are dead from here and are fetched again.
        vpd_Clear();
        fuzz_check(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)) && pool != nullptr);
        // Starts from null instead of the dead handle, to get the first member, which is the only
        // one this pool has.
        member = nullptr;
        fuzz_check(qx_succeeded(vpd_GetMember(pool, &member)) && member != nullptr);
        fuzz_check(check(pool, member));
    }
    vpd_Clear();
    std::remove(file.c_str());
    return 0;
}
