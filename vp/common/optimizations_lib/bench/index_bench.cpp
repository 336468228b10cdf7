// Index construction on tmpfs members against a bare insert of the same rows
// (same schema, one transaction, one prepared statement) in the same run,
// and a walk of a member while its rows are re-pointed.
// VPOPT_BENCH_FILES scales the tree (default 1,000,000 files in 10,000
// folders on 3 members).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "engine_fixture.h"
#include "vpopt/vpopt_pool_contents.h"
#include "vpopt_contents_sql.h"

namespace {

using namespace vpopt_test;
using VP_OPT::PoolContents;
using Clock = std::chrono::steady_clock;

// Stands in for the optimizer's thread: it never asks for a stop, so an index build runs to its
// end, and it counts the progress notifications it receives.
class CountingThread : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override { ++items; }
    long items = 0;
};

struct Tree {
    Members members;
    FakeService service;
    std::size_t files = 0;
    std::size_t folders = 0;

    Tree()
    {
        const char* env = std::getenv("VPOPT_BENCH_FILES");
        files = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
        // At least one folder is kept, so files / folders never divides by zero. A setting of 50
        // gives one folder of 50 files; 250 gives two folders of 125.
        folders = files / 100 == 0 ? 1 : files / 100;
        members.Add(service, 3, "size=2g,nr_inodes=4m");
        for (auto& m : service.members)
            m.cluster = 4096;
        for (std::size_t d = 0; d < folders; ++d) {
            // Each folder on one member; every tenth also on the next one.
            std::string folder =
                std::string("d").append(std::to_string(d / 100)).append("/e").append(std::to_string(d));
            for (std::size_t copy = 0; copy < (d % 10 == 0 ? 2u : 1u); ++copy) {
                std::string base = service.members[(d + copy) % 3].mount + "/" + folder;
                std::filesystem::create_directories(base);
                // In a folder that exists twice, copy 0 takes the even file numbers and copy 1 the
                // odd ones, so no file is duplicated. Folder 10 with 100 files puts 50 on member 1
                // and 50 on member 2.
                for (std::size_t f = copy; f < files / folders; f += (d % 10 == 0 ? 2 : 1)) {
                    std::string path = base + "/file" + std::to_string(f) + ".dat";
                    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd >= 0) {
                        // Sets the size without writing data, so sizes differ within a folder
                        // (file 99 gets 3663 bytes) while the files take almost no memory.
                        if (::ftruncate(fd, static_cast<off_t>(f * 37)) != 0) {
                        }
                        ::close(fd);
                    }
                }
            }
        }
    }
};

Tree& TheTree()
{
    // Built on the first call and then shared by all benchmarks here, which call this before their
    // timed loops so that creating the files is not measured.
    static Tree tree;
    return tree;
}

// The same rows through one statement in one transaction, nothing else.
double BareInsertSeconds(std::size_t files, std::size_t folders)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    char* dir_table = VP_OPT::sql::CreateDirTable();
    char* file_table = VP_OPT::sql::CreateFileTable();
    sqlite3_exec(db, dir_table, nullptr, nullptr, nullptr);
    sqlite3_exec(db, file_table, nullptr, nullptr, nullptr);
    sqlite3_free(dir_table);
    sqlite3_free(file_table);
    // Takes the SQL text from the index's own statement table, so both sides of the comparison run
    // the same insert. The text comes from SQLite's allocator and is freed once the statement is
    // prepared.
    char* insert = VP_OPT::sql::StatementText(PoolContents::ST_INSERT_FILE);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, insert, -1, &st, nullptr);
    sqlite3_free(insert);
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    // Rounds down just as Tree does when it creates files, so the row count here matches the files
    // on the members.
    std::size_t per_folder = files / folders;
    std::int64_t id = 0;
    for (std::size_t d = 0; d < folders; ++d) {
        for (std::size_t f = 0; f < per_folder; ++f) {
            std::string name = Cat("file", f, ".dat");
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset must come before the binds.
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, id++);
            sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(d + 2));
            sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 4, static_cast<std::int64_t>(f * 37));
            sqlite3_bind_text(st, 5, "2026-01-01 00:00:00", 19, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 6, 0x1000);
            sqlite3_bind_int64(st, 7, 0x1000);
            sqlite3_bind_int64(st, 8, 0);
            sqlite3_bind_int64(st, 9, 0);
            sqlite3_bind_int64(st, 10, 0);
            sqlite3_step(st);
        }
    }
    sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr);
    // Read after the transaction ends, so the commit is counted; opening the database, creating
    // the tables and preparing the statement are not.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The statement must go first, because sqlite3_close refuses to close a connection that still
    // has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return seconds;
}

void BM_Construction(benchmark::State& state)
{
    Tree& tree = TheTree();
    double bare_total = 0, built_total = 0;
    for (auto _ : state) {
        // Measured anew in each iteration, right before the build it is compared with, so both run
        // under similar conditions.
        double bare = BareInsertSeconds(tree.files, tree.folders);
        CountingThread thread;
        auto start = Clock::now();
        PoolContents contents(tree.service.pool, tree.service.pool_mount, &thread, tree.service);
        // Taken while contents is still alive, so destroying the index is left out of the figure.
        double built = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(built);
        bare_total += bare;
        built_total += built;
        state.counters["items"] = static_cast<double>(thread.items);
    }
    state.counters["files"] = static_cast<double>(tree.files);
    state.counters["bare_insert_s"] = bare_total / static_cast<double>(state.iterations());
    // A ratio of the summed times: 2 s of bare inserts against 8 s of building gives 4.
    state.counters["vs_bare_insert"] = built_total / bare_total;
}
// Manual time makes the reported figure the one passed to SetIterationTime, which excludes the
// bare insert.
BENCHMARK(BM_Construction)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

// Walk the first member's files while re-pointing up to 200,000 of them
// (every other one away), against the same walk without changes.
void BM_WalkWhileRepointing(benchmark::State& state)
{
    Tree& tree = TheTree();
    CountingThread thread;
    double plain_total = 0, changing_total = 0;
    for (auto _ : state) {
        // A fresh index for each iteration, since the second walk changes which member its files
        // belong to.
        PoolContents contents(tree.service.pool, tree.service.pool_mount, &thread, tree.service);
        VP_MEMBER_HANDLE first = FakeService::HandleOf(0), second = FakeService::HandleOf(1);
        PoolContents::FileEntry entry;
        auto start = Clock::now();
        std::size_t rows = 0;
        for (auto r = contents.GetFirstFileOnMember(first, entry, PoolContents::SORT_SIZE_DESCENDING, 0);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFileOnMember(entry))
            ++rows;
        // The unchanged walk has to be timed first, before any file is re-pointed.
        double plain = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        std::size_t changed = 0, walked = 0;
        std::uint64_t used = 0;
        for (auto r = contents.GetFirstFileOnMember(first, entry, PoolContents::SORT_SIZE_DESCENDING, 0);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFileOnMember(entry)) {
            ++walked;
            // The old value of changed picks the target: 0 gives first, 1 gives second, 2 gives
            // first again. Half of the calls therefore name the member the file is already on.
            // After 200,000 calls the walk goes on without changes.
            if (changed < 200'000)
                contents.MoveFileToMember(entry, changed++ % 2 ? second : first, VP_OPT::POLICY_FILL_UP,
                                          &used, nullptr);
        }
        double changing = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(changing);
        plain_total += plain;
        changing_total += changing;
        state.counters["rows"] = static_cast<double>(rows);
        // Reported beside rows so the two can be compared: equal counts mean the changes did not
        // alter how many files the walk returned.
        state.counters["walked_while_changing"] = static_cast<double>(walked);
    }
    state.counters["plain_walk_s"] = plain_total / static_cast<double>(state.iterations());
    state.counters["vs_plain_walk"] = changing_total / plain_total;
}
BENCHMARK(BM_WalkWhileRepointing)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Full paths of every file with the folder paths cached.
void BM_FileFullPaths(benchmark::State& state)
{
    Tree& tree = TheTree();
    // Built before the loop, so only the walk and the path building are timed.
    PoolContents contents(tree.service.pool, tree.service.pool_mount, nullptr, tree.service);
    for (auto _ : state) {
        PoolContents::FileEntry entry;
        std::size_t bytes = 0;
        for (auto r = contents.GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            bytes += contents.GetFileFullPath(entry).size();
        // Keeps the summed lengths in use, so the compiler cannot drop the work that produced
        // them.
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_FileFullPaths)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
