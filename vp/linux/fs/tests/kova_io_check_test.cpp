// The random-operation data checker on a pool file, with and without mapped
// I/O, a fixed seed and one from the run (KOVA_IO_CHECK_SEED repeats one);
// at the end the member's copy of the file must hold the model's bytes. On
// plain tmpfs the checker must stay clean, and a file changed behind its back
// must be caught.
#include <fcntl.h>

#include <cstdio>
#include <random>

#include "kova_fixture.h"
#include "kova_testing/io_check.h"

namespace talvek::kova::test {
namespace {

using talvek::kova::testing::IoCheckOptions;
using talvek::kova::testing::IoCheckResult;
using talvek::kova::testing::run_io_check;

// Enough for every kind of step many times over, in tens of seconds under
// the address checker.
constexpr std::uint64_t kOperations = 10000;

std::vector<unsigned char> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint64_t run_seed()
{
    if (const char* given = std::getenv("KOVA_IO_CHECK_SEED"))
        return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// The checker's report, caught for the test's own message.
class Report {
  public:
    Report() : file_(open_memstream(&text_, &length_)) {}
    ~Report()
    {
        if (file_ != nullptr)
            std::fclose(file_);
        std::free(text_);
    }
    std::FILE* file() const { return file_; }
    std::string text()
    {
        std::fflush(file_);
        return std::string(text_, length_);
    }

  private:
    char* text_ = nullptr;
    std::size_t length_ = 0;
    std::FILE* file_;
};

struct Run {
    bool mapped;
    bool seed_from_run;
    bool through_kova = false; // passthrough refused: every read and write reaches kova
};
void PrintTo(const Run& run, std::ostream* out)
{
    *out << (run.mapped ? "mapped I/O on" : "no mmap")
         << (run.seed_from_run ? ", seed of the run" : ", fixed seed")
         << (run.through_kova ? ", through kova" : "");
}

class PoolIoCheck : public KovaProcess, public ::testing::WithParamInterface<Run> {
  protected:
    bool passthrough() const override { return !GetParam().through_kova; }
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(32);
        b = &member(32);
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

TEST_P(PoolIoCheck, StaysCleanAndTheMemberHoldsTheBytes)
{
    IoCheckOptions o;
    o.path = point + "/checked";
    o.seed = GetParam().seed_from_run ? run_seed() : 20260;
    o.count = kOperations;
    o.mapped = GetParam().mapped;
    std::printf("io check seed %llu (%s)\n", static_cast<unsigned long long>(o.seed),
                o.mapped ? "mapped I/O on" : "no mmap");
    RecordProperty("seed", std::to_string(o.seed));
    Report report;
    const IoCheckResult result = run_io_check(o, report.file());
    ASSERT_TRUE(result.clean) << report.text();
    EXPECT_EQ(result.done, kOperations);
    // tmpfs members have every mode the pool passes but ZERO_RANGE.
    EXPECT_EQ(result.unsupported, std::vector<std::string>{"zero-range"});

    const auto held = holders_of({a, b}, "checked");
    ASSERT_EQ(held.size(), 1u) << "a file lives whole on one member";
    const auto on_member = read_all(held.front()->at("checked"));
    ASSERT_EQ(on_member.size(), result.model.size());
    const auto differ = std::mismatch(on_member.begin(), on_member.end(), result.model.begin());
    EXPECT_EQ(differ.first, on_member.end()) << "the member's copy differs at offset "
                                             << (differ.first - on_member.begin()) << ", seed " << o.seed;
}

INSTANTIATE_TEST_SUITE_P(Runs, PoolIoCheck,
                         ::testing::Values(Run{true, false}, Run{false, false}, Run{true, true},
                                           Run{false, true}, Run{true, false, true}, Run{false, false, true}),
                         [](const auto& info) {
                             return std::string(info.param.mapped ? "Mapped" : "NoMmap") +
                                    (info.param.seed_from_run ? "SeedOfTheRun" : "FixedSeed") +
                                    (info.param.through_kova ? "ThroughKova" : "");
                         });

// ZERO_RANGE too, on an ext4 member (tmpfs has no such mode).
TEST_F(KovaProcess, IoCheckOnAnExt4MemberHasEveryAllocateMode)
{
    LoopExt4 ext4(root_->join("ext4.img"), root_->join("members/ext4"));
    ASSERT_TRUE(ext4.mounted());
    const std::string point = mount_point();
    vpcore_pool_outline pool = outline({});
    vpcore_member_outline mo;
    mo.guid = numbered(1);
    mo.mount_path = ext4.path();
    mo.priority = 1;
    pool.members.push_back(mo);
    ASSERT_EQ(send(pool, point), 0u);
    IoCheckOptions o;
    o.path = point + "/checked";
    o.seed = 7;
    o.count = 2000;
    Report report;
    const IoCheckResult result = run_io_check(o, report.file());
    EXPECT_TRUE(result.clean) << report.text();
    EXPECT_TRUE(result.unsupported.empty());
    EXPECT_EQ(read_all(ext4.at("checked")), result.model);
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << errno; // before its member goes
    EXPECT_TRUE(eventually([&] { return own_mounts().empty(); }));
}

// The checker itself, on a plain tmpfs folder: clean where nothing is wrong,
// caught where something is.
class PlainIoCheck : public ::testing::Test {
  protected:
    talvek::testing::TempRoot root;
    Member folder{root.join("plain"), 16};
};

TEST_F(PlainIoCheck, NoFalseAlarms)
{
    ASSERT_TRUE(folder.mounted());
    for (const bool mapped : {true, false}) {
        IoCheckOptions o;
        o.path = folder.at("checked");
        o.seed = run_seed();
        o.count = 20000;
        o.mapped = mapped;
        Report report;
        const IoCheckResult result = run_io_check(o, report.file());
        EXPECT_TRUE(result.clean) << report.text();
        EXPECT_EQ(read_all(o.path), result.model) << "seed " << o.seed;
    }
}

struct Meddling {
    const char* name;
    void (*meddle)(int fd, off_t size);
    const char* caught; // in the report
};

TEST_F(PlainIoCheck, CatchesAFileChangedBehindItsBack)
{
    ASSERT_TRUE(folder.mounted());
    const Meddling table[] = {
        {"one byte flipped",
         [](int fd, off_t size) {
             unsigned char b = 0;
             ASSERT_EQ(pread(fd, &b, 1, size / 2), 1);
             b = static_cast<unsigned char>(~b);
             ASSERT_EQ(pwrite(fd, &b, 1, size / 2), 1);
         },
         "first difference at offset "},
        {"one byte added", [](int fd, off_t size) { ASSERT_EQ(ftruncate(fd, size + 1), 0); },
         "whole-file read at "},
    };
    for (const auto& m : table) {
        IoCheckOptions o;
        o.path = folder.at("checked");
        o.seed = 5;
        o.count = 3000;
        o.compare_every = 1; // caught before a later step hides it
        bool done = false;
        o.after_operation = [&](std::uint64_t number, int fd) {
            struct stat st {};
            if (!done && number >= 1000 && fstat(fd, &st) == 0 && st.st_size > 0) {
                m.meddle(fd, st.st_size);
                done = true;
            }
        };
        Report report;
        const IoCheckResult result = run_io_check(o, report.file());
        EXPECT_FALSE(result.clean) << m.name;
        EXPECT_LT(result.done, o.count) << m.name;
        const std::string text = report.text();
        EXPECT_NE(text.find(m.caught), std::string::npos) << m.name << ":\n" << text;
        EXPECT_NE(text.find("seed 5, operation "), std::string::npos) << text;
    }
}

} // namespace
} // namespace talvek::kova::test
