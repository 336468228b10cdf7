// Store costs that must not grow with the store or drift from libxml2:
//   handles      handle checks and member look-ups with 1,000 pools of 16
//                members (working on 16 of them); "vs_one_pool" against a
//                store of one pool (goal <= 2)
//   edit_cycle   one member value changed in a 16-member pool's file;
//                "vs_libxml2" against reading, parsing, dumping and the same
//                atomic write with libxml2 alone (goal <= 1.3)
//   write_vpd    vpd_WriteVPD of that pool, the same baseline (goal <= 1.3)
//   load         1,000 definition files of 16 members read into an empty
//                store; "vs_libxml2_sax" against reading the same files and
//                parsing them with libxml2's SAX parser and an empty handler
//                (goal <= 2); "per_file_1000_vs_100": the cost of a file with
//                1,000 pools loaded against 100 (goal <= 1.2)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <libxml/parser.h>

#include "platform/atomic_file.h"
#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store_internal.h"

namespace {

using namespace vpstore;
using Clock = std::chrono::steady_clock;

// Copies a into bytes 0 to 3 and b into bytes 4 to 7, so different pairs give different GUIDs. The
// fixed last byte keeps even make_guid(0, 0) from being all zero. Members use b from 0 to 15 and
// pools 0xFFFF, so the two kinds never share a GUID.
QXGUID make_guid(std::uint32_t a, std::uint32_t b)
{
    QXGUID g{};
    std::memcpy(g.bytes, &a, 4);
    std::memcpy(g.bytes + 4, &b, 4);
    g.bytes[15] = 0x5a;
    return g;
}

// members and guids run in parallel, and pool i has entries i * 16 to i * 16 + 15 in both.
// lookup_cost relies on this layout to get from a member index to its pool.
struct Handles {
    std::vector<VP_POOL_HANDLE> pools;
    std::vector<VP_MEMBER_HANDLE> members;
    std::vector<QXGUID> guids;
};

// Adds to whatever the store already holds. The GUIDs start again at p = 0 on each call, so
// callers clear the store first.
Handles fill(std::uint32_t pool_count)
{
    Handles h;
    StoreLock lock;
    for (std::uint32_t p = 0; p < pool_count; ++p) {
        auto pool = AllocatePoolDef();
        pool->guid = make_guid(p, 0xFFFF);
        // The unique owner is given away here; from now on the pool is reached only through the
        // returned pointer.
        PoolDef* linked = LinkPool(std::move(pool));
        h.pools.push_back(HandleOf(linked));
        for (std::uint32_t m = 0; m < 16; ++m) {
            auto member = AllocateMemberDef();
            member->guid = make_guid(p, m);
            member->type = 1;
            // Has to be copied before the std::move below, after which member can no longer be
            // read.
            h.guids.push_back(member->guid);
            AddMemberToPoolMembersList(member->guid);
            h.members.push_back(HandleOf(AppendMember(linked, std::move(member))));
        }
    }
    return h;
}

// Nanoseconds per check-and-look-up over `rounds` random picks among the
// members of `span` pools spread over the store (all pools when 0).
double lookup_cost(const Handles& h, std::size_t rounds, std::size_t span)
{
    // A fixed seed gives the same picks on each call with the same pool count and span, so
    // iterations are comparable.
    std::mt19937 random(7);
    // Drawn ahead of the timed loop, so that the cost of the generator is not measured. The loop
    // goes round this table, about 49 times for 200,000 rounds.
    std::vector<std::size_t> picks(4096);
    const std::size_t pools = h.pools.size();
    // At least one pool is required, as used is a divisor below.
    const std::size_t used = span == 0 || span > pools ? pools : span;
    // Spreads the used pools evenly. With 1,000 pools and a span of 16 the stride is 62, so the
    // pools are 0, 62, up to 930, and the last of them covers members 14880 to 14895.
    for (auto& p : picks)
        p = (random() % used) * (pools / used) * 16 + random() % 16;
    // Taken before the clock starts, so waiting for the lock is not part of the result.
    StoreLock lock;
    std::size_t found = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
        const std::size_t k = picks[i % picks.size()];
        PoolDef* pool = PoolHandleIsValid(h.pools[k / 16], false);
        MemberDef* member = MemberHandleIsValid(h.members[k], false);
        found +=
            pool != nullptr && member != nullptr && GetMemberDefFromPoolDefByGUID(pool, h.guids[k]) == member;
        found += PoolMembersListContainsMemberWithGUID(h.guids[k]);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Gives the sum a visible use; otherwise the compiler could drop look-ups whose results nobody
    // reads.
    benchmark::DoNotOptimize(found);
    return ns / static_cast<double>(rounds);
}

// Starts the store inside a temporary root. As a data member, root is built before the constructor
// body asks for the folder and is destroyed after the destructor body has shut the store down.
class Store {
  public:
    Store()
    {
        qx_char* folder = VP::GetVPDefDir();
        vpd_InitVPDef(folder);
        qx_memory_deallocate(folder);
    }
    ~Store() { vpd_UninitVPDef(); }
    talvek::testing::TempRoot root{{"var/lib"}};
};

// The figures that matter are the counters, which hold the values of the last iteration. The time
// the library reports also includes clearing and filling the store.
void BM_Handles(benchmark::State& state)
{
    Store store;
    double one = 0, many = 0, scattered = 0;
    for (auto _ : state) {
        vpd_Clear();
        one = lookup_cost(fill(1), 200000, 0);
        vpd_Clear();
        const Handles h = fill(1000);
        // Limits the picks to 256 members, so the ratio shows the effect of the store's size
        // rather than of cache misses.
        many = lookup_cost(h, 200000, 16);
        scattered = lookup_cost(h, 200000, 0);
    }
    state.counters["ns_one_pool"] = one;
    state.counters["ns_1000_pools"] = many;
    state.counters["vs_one_pool"] = many / one;
    // Every pick anywhere in the store: mostly cache misses, shown for scale.
    state.counters["ns_1000_pools_scattered"] = scattered;
}
BENCHMARK(BM_Handles)->Iterations(3)->Unit(benchmark::kMillisecond);

// The returned pointer is borrowed: the store owns the pool, so it must not be used after a clear
// or after the Store object is gone.
PoolDef* sixteen_member_pool()
{
    StoreLock lock;
    vpd_Clear();
    auto pool = AllocatePoolDef();
    pool->guid = make_guid(1, 1);
    // The ampersand has to be escaped in XML, which makes escaping part of the measured work.
    pool->name = "Bench & pool";
    PoolDef* p = LinkPool(std::move(pool));
    for (std::uint32_t m = 0; m < 16; ++m) {
        auto member = AllocateMemberDef();
        member->guid = make_guid(1, m + 2);
        member->type = 1;
        member->priority = m + 1;
        member->colour = "9600FF";
        member->suggested_path = "/media/disk" + std::to_string(m);
        member->suggested_name = "disk" + std::to_string(m);
        AppendMember(p, std::move(member));
    }
    std::string path;
    GetVPDFilePath(p, &path);
    CreateBasicVPDFile(path);
    // Leaves a complete file on disk, which libxml2_cycle needs because it reads the path before
    // anything else writes it.
    vpd_WriteVPD(HandleOf(p));
    return p;
}

// libxml2 alone on the same file and folder: read, parse, dump, atomic write.
double libxml2_cycle(const std::string& path, int rounds)
{
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::string bytes;
        ReadDefinitionBytes(path, &bytes);
        // Dropping blank nodes lets the formatted dump below indent the tree afresh; libxml2 does
        // not indent around existing whitespace text.
        xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOBLANKS);
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(doc, &out, &size, "UTF-8", 1);
        // A new object for each round, so each one pays for a full open, write and commit.
        talvek::AtomicFile file;
        file.open(path);
        file.write_all(std::string_view(reinterpret_cast<char*>(out), static_cast<std::size_t>(size)));
        file.commit();
        xmlFree(out);
        xmlFreeDoc(doc);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Returns the mean in microseconds, so rounds must not be zero. f receives the round number and
// can vary its work with it.
template <typename F> double timed(F f, int rounds)
{
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        f(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

void BM_EditCycle(benchmark::State& state)
{
    Store store;
    PoolDef* pool = sixteen_member_pool();
    std::string path;
    GetVPDFilePath(pool, &path);
    double ours = 0, base = 0;
    for (auto _ : state) {
        // Held for the whole iteration, baseline included, because member is a raw pointer into
        // the store.
        StoreLock lock;
        MemberDef* member = pool->members.back().get();
        base = libxml2_cycle(path, 200);
        // Alternates the value so that each call has a real change to save. The member starts at
        // priority 16, round 0 writes 17 and round 199 writes 16, ready for the next iteration.
        ours = timed(
            [&](int i) { SetMemberPropertyInPoolVPDFile(member, "PRIORITY", BAD_CAST(i % 2 ? "16" : "17")); },
            200);
    }
    state.counters["us_edit"] = ours;
    state.counters["us_libxml2"] = base;
    state.counters["vs_libxml2"] = ours / base;
}
BENCHMARK(BM_EditCycle)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WriteVPD(benchmark::State& state)
{
    Store store;
    PoolDef* pool = sixteen_member_pool();
    std::string path;
    GetVPDFilePath(pool, &path);
    double ours = 0, base = 0;
    for (auto _ : state) {
        base = libxml2_cycle(path, 200);
        // The pool stays the same between rounds, so this measures a full rewrite of equal
        // content.
        ours = timed([&](int) { vpd_WriteVPD(HandleOf(pool)); }, 200);
    }
    state.counters["us_write"] = ours;
    state.counters["us_libxml2"] = base;
    state.counters["vs_libxml2"] = ours / base;
}
BENCHMARK(BM_WriteVPD)->Iterations(3)->Unit(benchmark::kMillisecond);

// Writes `count` definition files of 16 members each; returns their paths.
std::vector<std::string> write_files(std::uint32_t count, std::uint32_t first)
{
    std::vector<std::string> paths;
    StoreLock lock;
    // first keeps sets apart: BM_Load writes pools 0 to 999 and then 5000 to 5049, so no GUID or
    // name occurs in both.
    for (std::uint32_t n = first; n < first + count; ++n) {
        auto pool = AllocatePoolDef();
        pool->guid = make_guid(n, 0xFFFF);
        pool->name = "Pool " + std::to_string(n);
        pool->strategy = 1;
        pool->ambiguity_resolution = 2;
        PoolDef* p = LinkPool(std::move(pool));
        for (std::uint32_t m = 0; m < 16; ++m) {
            auto member = AllocateMemberDef();
            member->guid = make_guid(n, m);
            member->type = 1;
            member->priority = m + 1;
            member->soft_limit = 90;
            member->optimization_limit = 90;
            member->colour = "9600FF";
            member->suggested_path = "/media/disk" + std::to_string(m);
            member->suggested_name = "disk" + std::to_string(m);
            AppendMember(p, std::move(member));
        }
        std::string path;
        GetVPDFilePath(p, &path);
        CreateBasicVPDFile(path);
        vpd_WriteVPD(HandleOf(p));
        paths.push_back(path);
    }
    // Empties memory but leaves the files, so later loads meet pools the store does not hold yet.
    vpd_Clear();
    return paths;
}

double sax_baseline(const std::vector<std::string>& paths)
{
    // Zeroed because unset callbacks would be stray pointers. With no callbacks the parser builds
    // no tree, which leaves the bare cost of parsing.
    xmlSAXHandler empty;
    std::memset(&empty, 0, sizeof empty);
    empty.initialized = 1;
    const auto start = Clock::now();
    for (const std::string& path : paths) {
        std::string bytes;
        ReadDefinitionBytes(path, &bytes);
        xmlSAXUserParseMemory(&empty, nullptr, bytes.data(), static_cast<int>(bytes.size()));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Returns the total, not a mean, and adds to the store without clearing it; the caller decides how
// full the store is beforehand.
double load_all(const std::vector<std::string>& paths)
{
    const auto start = Clock::now();
    for (const std::string& path : paths)
        vpd_ReadVPD(path.c_str(), nullptr);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_Load(benchmark::State& state)
{
    Store store;
    const std::vector<std::string> paths = write_files(1000, 0);
    const std::vector<std::string> probe = write_files(50, 5000);
    double ours = 0, base = 0, at_100 = 0, at_1000 = 0;
    for (auto _ : state) {
        vpd_Clear();
        base = sax_baseline(paths);
        // Must follow the clear directly and come before the probe, which relies on these 1,000
        // pools being loaded.
        ours = load_all(paths);
        // The cost of 50 more files on top of 1,000 and on top of 100.
        at_1000 = load_all(probe) / 50;
        vpd_Clear();
        // Only sets the scene, so its time is ignored.
        load_all(std::vector<std::string>(paths.begin(), paths.begin() + 100));
        at_100 = load_all(probe) / 50;
    }
    // The divisors repeat the counts given to write_files and have to change with them.
    state.counters["us_per_file"] = ours / 1000;
    state.counters["us_per_file_sax"] = base / 1000;
    state.counters["vs_libxml2_sax"] = ours / base;
    state.counters["per_file_1000_vs_100"] = at_1000 / at_100;
}
BENCHMARK(BM_Load)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
