// The per-call context: slots, inline and referenced values, copied values
// in data containers (splits, reuse, own containers), and the pools.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"

namespace {

// Gives each test freshly initialised pools and one empty context, so slot counts and block
// addresses do not depend on the test before.
class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(qx_failed(qx_cp_context_init()));
        ASSERT_FALSE(qx_failed(qx_cp_context_create(&ctx)));
    }
    void TearDown() override
    {
        // The context goes back to its pool before the pools themselves are taken down.
        qx_cp_context_destroy(ctx);
        qx_cp_context_uninit();
    }

    // Sets a copied value of `size` bytes filled with `fill`; its address.
    std::uint8_t* set_copy(std::uint32_t key, std::size_t size, std::uint8_t fill)
    {
        // This buffer dies on return, so the value has to be set with the copy flag (the final 1);
        // the address handed back is the context's own copy. The checks are EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        std::vector<std::uint8_t> value(size, fill);
        EXPECT_FALSE(qx_failed(qx_cp_context_set(ctx, key, value.data(), size, 1)));
        void* address = nullptr;
        EXPECT_EQ(qx_cp_context_get(ctx, key, &address, nullptr), 1u);
        return static_cast<std::uint8_t*>(address);
    }

    qx_cp_context ctx = nullptr;
};

TEST_F(ContextTest, InlineReferencedAndCopiedValues)
{
    const std::uint64_t eight = 0x0102030405060708ull;
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 1, &eight, 8, 0)));
    // Eight characters and the terminator make 9 bytes, one more than the 8-byte value above that
    // the slot holds itself. Keys 2 and 3 differ just in the copy flag.
    const char nine[] = "12345678";
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 2, nine, 9, 0)));
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 3, nine, 9, 1)));

    void* value = nullptr;
    std::uint64_t size = 0;
    ASSERT_EQ(qx_cp_context_get(ctx, 1, &value, &size), 1u);
    EXPECT_NE(value, &eight); // the slot's own field
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(value, &eight, 8), 0);
    ASSERT_EQ(qx_cp_context_get(ctx, 2, &value, &size), 1u);
    EXPECT_EQ(value, nine); // kept by reference
    ASSERT_EQ(qx_cp_context_get(ctx, 3, &value, &size), 1u);
    EXPECT_NE(value, nine); // a copy
    EXPECT_STREQ(static_cast<char*>(value), nine);
    // A key that was never set answers 0, where a found one answers 1.
    EXPECT_EQ(qx_cp_context_get(ctx, 4, &value, &size), 0u);

    // The helpers for presence-only keys and texts.
    ASSERT_FALSE(qx_failed(qx_cp_context_set_flag(ctx, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY)));
    ASSERT_EQ(qx_cp_context_get(ctx, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY, &value, &size), 1u);
    EXPECT_EQ(size, 1u);
    const char stream[] = QX_CP_RESOURCE_FORK_STREAM_NAME;
    ASSERT_FALSE(
        qx_failed(qx_cp_context_set_string(ctx, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, stream)));
    ASSERT_EQ(qx_cp_context_get(ctx, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, &value, &size), 1u);
    // The same address shows that the text was not copied, so `stream` has to outlive its use
    // through the context.
    EXPECT_EQ(value, stream);
    EXPECT_EQ(size, 23u);
}

// Setting a key again does not replace its value: it takes a second slot, which stays hidden
// behind the first until that one is dropped.
TEST_F(ContextTest, DuplicateKeysFillTwoSlotsFirstWins)
{
    const std::uint32_t a = 10, b = 20;
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 7, &a, 4, 0)));
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 7, &b, 4, 0)));
    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 2u);
    void* value = nullptr;
    ASSERT_EQ(qx_cp_context_get(ctx, 7, &value, nullptr), 1u);
    EXPECT_EQ(*static_cast<std::uint32_t*>(value), 10u);
    // Removes just the first of the two entries, so the next look-up reaches the value 20.
    qx_cp_context_drop(ctx, 7);
    ASSERT_EQ(qx_cp_context_get(ctx, 7, &value, nullptr), 1u);
    EXPECT_EQ(*static_cast<std::uint32_t*>(value), 20u);
    qx_cp_context_drop(ctx, 7);
    EXPECT_EQ(qx_cp_context_get(ctx, 7, &value, nullptr), 0u);
    qx_cp_context_drop(ctx, 7); // absent: nothing
    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 0u);
}

TEST_F(ContextTest, The167thSetFailsAndTheOthersStay)
{
    // Each value equals its key, so the check after the failed set would notice a slot that was
    // overwritten or mixed up. Four bytes fit in the slot, so the loop variable need not live on.
    for (std::uint32_t i = 0; i < QX_CP_CONTEXT_SLOTS; ++i)
        ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, i, &i, sizeof i, 0)));
    const std::uint32_t extra = 999;
    const qx_result r = qx_cp_context_set(ctx, 500, &extra, sizeof extra, 0);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_GENERIC));
    for (std::uint32_t i = 0; i < QX_CP_CONTEXT_SLOTS; ++i) {
        void* value = nullptr;
        ASSERT_EQ(qx_cp_context_get(ctx, i, &value, nullptr), 1u);
        EXPECT_EQ(*static_cast<std::uint32_t*>(value), i);
    }
    // With both outputs null the call just tells whether the key is present; the failed set must
    // not have left 500 behind.
    EXPECT_EQ(qx_cp_context_get(ctx, 500, nullptr, nullptr), 0u);
    // A dropped slot is the next one filled.
    qx_cp_context_drop(ctx, 3);
    EXPECT_FALSE(qx_failed(qx_cp_context_set(ctx, 500, &extra, sizeof extra, 0)));
}

// A dictionary goes back to its pool as it was left: the next context made
// from it (the pool hands out the item just freed) holds none of its keys
// and every slot is free again.
TEST_F(ContextTest, AContextFromTheSameItemStartsEmpty)
{
    const std::uint32_t custom = QX_CP_CONTEXT_CUSTOM_KEY_FIRST;
    // Odd numbers become custom keys and even ones system keys, so the emptiness checks below
    // cover both kinds.
    for (std::uint32_t i = 0; i < QX_CP_CONTEXT_SLOTS; ++i)
        ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, i % 2 ? custom + i : i, &i, sizeof i, 0)));
    // Leaves a gap among the filled slots, so the context is destroyed with a table that is
    // neither full nor empty.
    qx_cp_context_drop(ctx, 4);
    const qx_cp_context used = ctx;
    qx_cp_context_destroy(ctx);
    ASSERT_FALSE(qx_failed(qx_cp_context_create(&ctx)));
    // The checks below mean something only if this is the very item that was just used; with
    // another one they would pass without testing reuse.
    ASSERT_EQ(ctx, used);

    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 0u);
    for (std::uint32_t i = 0; i < QX_CP_CONTEXT_SLOTS; ++i)
        EXPECT_EQ(qx_cp_context_get(ctx, i % 2 ? custom + i : i, nullptr, nullptr), 0u) << i;
    int enumerated = 0;
    qx_cp_context_enum_custom_entries(ctx, &enumerated, [](void* user, std::uint32_t, void*, std::uint64_t) {
        ++*static_cast<int*>(user);
    });
    EXPECT_EQ(enumerated, 0);

    // Every slot is there to be filled again, in order.
    for (std::uint32_t i = 0; i < QX_CP_CONTEXT_SLOTS; ++i)
        ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, custom + i, &i, sizeof i, 0)));
    // The table is full of custom keys again, so one more set has to fail until a slot is dropped.
    EXPECT_TRUE(qx_failed(qx_cp_context_set(ctx, 1, &custom, sizeof custom, 0)));
    qx_cp_context_drop(ctx, custom + 7);
    ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, 1, &custom, sizeof custom, 0)));
    std::vector<std::uint32_t> keys;
    qx_cp_context_enum_custom_entries(ctx, &keys, [](void* user, std::uint32_t key, void*, std::uint64_t) {
        static_cast<std::vector<std::uint32_t>*>(user)->push_back(key);
    });
    EXPECT_EQ(keys.size(), QX_CP_CONTEXT_SLOTS - 1u); // key 1 is a system key
    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 1u);
}

// Seven keys probe the edges of the ranges. 100 and 0x3FFFFFFF count as system keys, 0x40000000,
// 0x7FFFFFFF and 0x50000000 are enumerated as custom ones, and the two from 0x80000000 up are
// neither counted nor enumerated, though a look-up finds them.
TEST_F(ContextTest, KeyRangesCountAndEnumerate)
{
    const std::uint32_t v = 1;
    for (std::uint32_t key :
         {100u, 0x3FFFFFFFu, 0x40000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x50000000u})
        ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, key, &v, sizeof v, 0)));
    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 2u);
    EXPECT_EQ(qx_cp_context_get(ctx, 0x80000000u, nullptr, nullptr), 1u); // stored and found

    std::vector<std::uint32_t> custom;
    qx_cp_context_enum_custom_entries(ctx, &custom,
                                      [](void* user, std::uint32_t key, void* value, std::uint64_t size) {
                                          EXPECT_EQ(size, 4u);
                                          EXPECT_EQ(*static_cast<std::uint32_t*>(value), 1u);
                                          static_cast<std::vector<std::uint32_t>*>(user)->push_back(key);
                                      });
    // The order is that of the sets, not of the numbers: 0x50000000 was set last and comes last.
    EXPECT_EQ(custom, (std::vector<std::uint32_t>{0x40000000u, 0x7FFFFFFFu, 0x50000000u}));
    // This key was never in the system count, so dropping it changes nothing there; dropping 100
    // takes the count from 2 to 1.
    qx_cp_context_drop(ctx, 0x80000000u);
    qx_cp_context_drop(ctx, 100);
    EXPECT_EQ(qx_cp_context_get_system_entry_count(ctx), 1u);
}

TEST_F(ContextTest, SplitsFollowTheFiftyByteRule)
{
    // 3912 bytes fill a pool container's block exactly.
    std::uint8_t* whole = set_copy(1, 3912, 0xA1);
    // 3913 bytes get a container of their own.
    std::uint8_t* own = set_copy(2, 3913, 0xA2);
    // The last byte of each value is read after both were set, so a block too short for its value
    // would show as an overwritten end.
    EXPECT_EQ(whole[3911], 0xA1);
    EXPECT_EQ(own[3912], 0xA2);

    // 3862 bytes leave 50: no split, so the block keeps its full capacity
    // and a 3900-byte value reuses it after the drop.
    std::uint8_t* unsplit = set_copy(3, 3862, 0xB1);
    qx_cp_context_drop(ctx, 3);
    // The same address proves the capacity: a block cut down to 3862 bytes could not hold 3900.
    EXPECT_EQ(set_copy(4, 3900, 0xB2), unsplit);

    // 3861 bytes leave 51: split, so the block shrinks to 3861 bytes and a
    // 3900-byte value must go elsewhere.
    std::uint8_t* split = set_copy(5, 3861, 0xC1);
    qx_cp_context_drop(ctx, 5);
    EXPECT_NE(set_copy(6, 3900, 0xC2), split);

    // The space behind a split block is a free block of its own.
    std::uint8_t* first = set_copy(7, 1000, 0xD1);
    std::uint8_t* second = set_copy(8, 2000, 0xD2);
    // Together the two bounds put the second value behind the first and less than 3912 bytes away,
    // in the space the split left over.
    EXPECT_GT(second, first);
    EXPECT_LT(second, first + 3912);
    EXPECT_EQ(first[999], 0xD1);
}

// Runs random sets and drops against a plain map of what the context should hold, then compares
// what is left.
TEST_F(ContextTest, CopiedValuesSurviveSetsAndDropsAcrossContainers)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(5);
    std::map<std::uint32_t, std::vector<std::uint8_t>> model;
    std::uint32_t next_key = 1;
    for (int step = 0; step < 2000; ++step) {
        // An empty model always adds, which also keeps the modulo in the other branch from
        // dividing by zero. Otherwise about two steps in three add, until 150 keys are live and a
        // drop is forced.
        if (model.size() < 150 && (model.empty() || random() % 3 != 0)) {
            // The sizes include 9, the first that does not fit in a slot, and 3912 and 3913, on
            // either side of the limit where a value gets its own container.
            const std::size_t sizes[] = {9, 50, 200, 1955, 1956, 3000, 3912, 3913, 9000};
            std::vector<std::uint8_t> value(sizes[random() % 9]);
            for (auto& byte : value)
                byte = static_cast<std::uint8_t>(random());
            // Keys are not reused, since a second set of a live key would fill another slot and
            // the map could not mirror that.
            const std::uint32_t key = next_key++;
            ASSERT_FALSE(qx_failed(qx_cp_context_set(ctx, key, value.data(), value.size(), 1)));
            model[key] = std::move(value);
        } else {
            auto it = model.begin();
            std::advance(it, static_cast<long>(random() % model.size()));
            qx_cp_context_drop(ctx, it->first);
            model.erase(it);
        }
    }
    // Random contents make overlapping blocks visible: a value written over another would differ
    // from the map's copy.
    for (const auto& [key, value] : model) {
        void* address = nullptr;
        std::uint64_t size = 0;
        ASSERT_EQ(qx_cp_context_get(ctx, key, &address, &size), 1u);
        ASSERT_EQ(size, value.size());
        ASSERT_EQ(std::memcmp(address, value.data(), value.size()), 0) << "key " << key;
    }
}

// Uses plain TEST, as the fixture would initialise the pools first.
TEST(ContextPoolTest, CreateBeforeInitFailsWithoutWriting)
{
    // A marker that is neither null nor a real context, and is never dereferenced: a create that
    // stored anything on failure, even null, would change it.
    qx_cp_context ctx = reinterpret_cast<qx_cp_context>(0x1);
    EXPECT_TRUE(qx_failed(qx_cp_context_create(&ctx)));
    EXPECT_EQ(ctx, reinterpret_cast<qx_cp_context>(0x1));
}

TEST(ContextPoolTest, PoolsHoldEveryThreadsContextsPlusOnePerMount)
{
    constexpr std::uint32_t threads = 6, mounts = 3;
    // For 6 threads and 3 mounts the limit has to be above 6 * QX_CP_CONTEXT_PER_CALL + 3, so that
    // there is an item to spare when each thread and mount holds its share.
    EXPECT_GT(qx_cp_context_pool_limit(threads, mounts), threads * QX_CP_CONTEXT_PER_CALL + mounts);
    EXPECT_GT(qx_cp_context_pool_limit(QX_CP_CONTEXT_MAX_FS_THREADS * QX_CP_CONTEXT_MAX_MOUNTS,
                                       QX_CP_CONTEXT_MAX_MOUNTS),
              QX_CP_CONTEXT_MAX_FS_THREADS * QX_CP_CONTEXT_MAX_MOUNTS + QX_CP_CONTEXT_MAX_MOUNTS);
    ASSERT_FALSE(qx_failed(qx_cp_context_init_ex(threads, mounts)));

    // One long-lived context per mount; every thread holds two at once, each
    // with a copied value, many times over. Too small a pool would block.
    std::vector<qx_cp_context> mount_contexts(mounts);
    // These stay alive until the workers are done, so 3 items are missing from the pool all the
    // while; with two per worker, up to 6 * 2 + 3 = 15 contexts exist at once.
    for (auto& c : mount_contexts) {
        ASSERT_FALSE(qx_failed(qx_cp_context_create(&c)));
        ASSERT_FALSE(qx_failed(qx_cp_context_set_flag(c, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME)));
    }
    std::vector<std::thread> workers;
    for (std::uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            // 64 bytes with the copy flag need space in a data container, so the loop puts load on
            // that pool as well as on the contexts.
            const char value[64] = "value";
            for (int i = 0; i < 200; ++i) {
                qx_cp_context outer = nullptr, inner = nullptr;
                // A failing ASSERT in the lambda leaves just this worker's function; the test
                // itself goes on to the joins.
                ASSERT_FALSE(qx_failed(qx_cp_context_create(&outer)));
                ASSERT_FALSE(qx_failed(qx_cp_context_create(&inner)));
                ASSERT_FALSE(qx_failed(qx_cp_context_set(outer, 1, value, sizeof value, 1)));
                ASSERT_FALSE(qx_failed(qx_cp_context_set(inner, 1, value, sizeof value, 1)));
                qx_cp_context_destroy(inner);
                qx_cp_context_destroy(outer);
            }
        });
    }
    // The workers must have finished before the remaining contexts are destroyed and the pools are
    // taken down under them.
    for (auto& w : workers)
        w.join();
    for (auto c : mount_contexts)
        qx_cp_context_destroy(c);
    qx_cp_context_uninit();
}

} // namespace
