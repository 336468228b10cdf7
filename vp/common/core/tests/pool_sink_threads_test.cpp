// Many front-end threads inside one pool at once: each works on its own
// files while others list the root and fetch extension tables; nothing may
// be lost, doubled or leaked.
#include <atomic>
#include <thread>

#include "numbered_name.h"
#include "pool_sink_fixture.h"

namespace {

using namespace talvek::vpcore::test::pool_sink;
using talvek::vpcore::test::numbered;

class PoolSinkThreads : public PoolSinkTest {};

// Each thread repeats a full file life (create, open, write, set attribute, read back, remove,
// close) and then lists the root. The checks on the totals wait until every thread is joined.
TEST_F(PoolSinkThreads, ParallelFileLivesAndListings)
{
    build();
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. Everything else is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            void* table = nullptr;
            if (qx_failed(qx_cp_get_extension(sink, QX_CP_EXTENSION_EATTR, &table))) {
                ++failures;
                return;
            }
            auto* eattr = static_cast<qx_cp_eattr_sink*>(table);
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = numbered("t", t, i);
                // The content carries the file's name, so bytes that came from another thread's
                // file would not compare equal.
                const std::string data = "data of " + name;
                qx_cp_handle h = kNoObject;
                // The open runs only if the create succeeded. If either fails, the block below is
                // skipped, as there is no handle to write, remove or close.
                bool ok = qx_succeeded(qx_cp_create(sink, volume, nullptr, name.c_str(), QX_CP_OBJECT_FILE,
                                                    kNoObject)) &&
                          qx_succeeded(qx_cp_open(sink, volume, nullptr, name.c_str(), QX_CP_OPEN_READ_WRITE,
                                                  &h, kNoObject));
                if (ok) {
                    qx_cp_buffer out{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()),
                                     data.size()};
                    ok = qx_succeeded(qx_cp_write(sink, volume, nullptr, 0, &out, h)) &&
                         qx_succeeded(
                             eattr->set_eattr(eattr->context, volume, nullptr, "user.t", QX_CP_MEMTYPE_KERNEL,
                                              reinterpret_cast<std::uint64_t>(data.data()), h, data.size()));
                    // The read fills this string in place, so it gets its full size first. A short
                    // read leaves zero bytes at the end and fails the comparison, which is why got
                    // is not checked.
                    std::string back(data.size(), '\0');
                    qx_cp_buffer in{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(back.data()),
                                    back.size()};
                    std::uint64_t got = 0;
                    ok = ok && qx_succeeded(qx_cp_read(sink, volume, nullptr, 0, &in, &got, h)) &&
                         back == data;
                    // The calls stand left of && ok so that they run even after an earlier
                    // failure; otherwise a failed write would also leave the file and its handle
                    // behind. The remove comes first because it needs the open handle.
                    ok = qx_succeeded(qx_cp_remove(sink, volume, nullptr, h)) && ok;
                    ok = qx_succeeded(qx_cp_close(sink, volume, nullptr, h)) && ok;
                }
                if (!ok)
                    ++failures;
                // A listing of the root alongside the others' creates and removes.
                qx_cp_handle root = kNoObject;
                if (qx_succeeded(
                        qx_cp_open(sink, volume, nullptr, nullptr, QX_CP_OPEN_READ, &root, kNoObject))) {
                    // Room for 100 entries is ample: each of the 4 threads has at most one file at
                    // a time. The returned count is not checked, as the others' files come and go.
                    std::uint32_t count = 100;
                    std::uint64_t size = 0;
                    void* buffer = nullptr;
                    if (qx_failed(qx_cp_enumerate(sink, volume, nullptr, &count, &size, &buffer, root)))
                        ++failures;
                    qx_memory_deallocate(buffer);
                    qx_cp_close(sink, volume, nullptr, root);
                } else {
                    ++failures;
                }
            }
            qx_memory_deallocate(table);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // All four threads asked the pool for the table, yet the members' sink must have been asked
    // only once.
    EXPECT_EQ(members.calls(SinkOp::get_extension).size(), 1u);
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_TRUE(members.list(member_id(id), "")->empty()) << "member " << id;
}

// Listings and look-ups in a folder from several threads while its copies
// are made on the other members underneath, the folder's last look at its
// members made old again and again: every listing lists each name made
// before it began, no call fails, and the folder in use ends with each
// member's copy once.
TEST_F(PoolSinkThreads, CopiesMadeUnderneathJoinAFolderInUse)
{
    build();
    members.put_file(member_id(1), "d/first", "1");
    qx_cp_handle d = kNoObject;
    ASSERT_EQ(qx_cp_open(sink, volume, nullptr, "d", QX_CP_OPEN_READ, &d, kNoObject), qx_success());
    // The test reaches into the pool's own object behind the handle, so d stays open until the
    // last use of folder.
    auto* folder = static_cast<vpcore_pool_file*>(d.object);
    constexpr int kNames = 40;
    std::atomic<int> made{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (made.load() < kNames) {
                // Read before the listing is opened, so it is a lower bound on the names the
                // listing must show.
                const int before = made.load();
                folder->copies_checked_at.store(0); // as a second later
                qx_cp_handle found = kNoObject;
                if (qx_succeeded(qx_cp_open(sink, volume, nullptr, "first", QX_CP_OPEN_READ, &found, d)))
                    qx_cp_close(sink, volume, nullptr, found);
                else
                    ++failures;
                qx_cp_handle listing = kNoObject;
                // Opening d again without a name gives each round a listing handle of its own, so
                // the threads do not share one read position.
                if (qx_failed(qx_cp_open(sink, volume, nullptr, nullptr, QX_CP_OPEN_READ, &listing, d))) {
                    ++failures;
                    continue;
                }
                std::uint64_t listed = 0;
                // count goes in as the room for entries and comes back as the number delivered. It
                // starts at 1 only to enter the loop; a batch of 0 ends it, and a failure sets 0
                // to do the same.
                for (std::uint32_t count = 1; count != 0;) {
                    count = 64;
                    std::uint64_t size = 0;
                    void* buffer = nullptr;
                    if (qx_failed(qx_cp_enumerate(sink, volume, nullptr, &count, &size, &buffer, listing))) {
                        ++failures;
                        count = 0;
                    }
                    listed += count;
                    qx_memory_deallocate(buffer);
                }
                qx_cp_close(sink, volume, nullptr, listing);
                // The extra 1 is "first". With before = 5, n files 0 to 4 exist, so at least 6
                // names are due; more are fine, since files are still being added.
                if (listed < static_cast<std::uint64_t>(before) + 1)
                    ++failures;
            }
        });
    }
    for (int i = 0; i < kNames; ++i) {
        // Even numbers go to member 2 and odd ones to member 3, so the first two files create the
        // folder's copies there while the threads already use it.
        members.put_file(member_id(2 + i % 2), numbered("d/n", i), "made underneath");
        // Raised only after the file is in place: a thread that reads made = n can count on n
        // files. The last store also ends the threads' loops.
        made = i + 1;
        std::this_thread::yield();
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // One more forced look at the members, so the final count does not depend on when the threads
    // last ran.
    folder->copies_checked_at.store(0);
    qx_cp_handle found = kNoObject;
    ASSERT_EQ(qx_cp_open(sink, volume, nullptr, numbered("n", 0).c_str(), QX_CP_OPEN_READ, &found, d),
              qx_success());
    qx_cp_close(sink, volume, nullptr, found);
    // One entry each for members 1, 2 and 3. A copy added twice by racing threads would make it
    // more.
    EXPECT_EQ(folder->native_files.size(), 3u);
    qx_cp_close(sink, volume, nullptr, d);
}

} // namespace
