// The random-operation data checker: every step is done on the file and on
// the model, every read and the size after every step compared with it.
// Written bytes carry their operation's number (mod 256) mixed with a seeded
// noise table, so a stale byte found tells which write it came from.
#include "kova_testing/io_check.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <utility>

namespace talvek::kova::testing {
namespace {

// A prime length: the noise does not repeat on page or block bounds.
constexpr std::size_t kNoise = 65521;

// A new kind needs a weight in kWeights as well as a case in one_step; without a weight it is
// never chosen.
enum class Kind { Write, WriteOnlyWrite, Read, Truncate, Allocate, MapRead, MapWrite, Fsync, Reopen };

struct Weight {
    Kind kind;
    int weight;
};
// The weights are shares of their sum, not percentages. They add up to 96, so a write comes up in
// 20 of 96 steps; without the mapped kinds 76 are left, and it comes up in 20 of 76.
constexpr std::array kWeights{
    Weight{Kind::Write, 20},    Weight{Kind::WriteOnlyWrite, 5}, Weight{Kind::Read, 25},
    Weight{Kind::Truncate, 8},  Weight{Kind::Allocate, 10},      Weight{Kind::MapRead, 10},
    Weight{Kind::MapWrite, 10}, Weight{Kind::Fsync, 4},          Weight{Kind::Reopen, 4},
};

// The name serves both as the label in the history and as the entry in the result's list of
// unsupported modes.
struct Mode {
    int flags;
    const char* name;
};
// Linux takes FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE. unsupported_ and
// worked_ are indexed by the position in this table.
constexpr std::array kModes{
    Mode{0, "allocate"},
    Mode{FALLOC_FL_KEEP_SIZE, "allocate-keep-size"},
    Mode{FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, "punch-hole"},
    Mode{FALLOC_FL_ZERO_RANGE, "zero-range"},
};

struct Step {
    std::uint64_t number = 0;
    std::string what;
    std::uint64_t offset = 0, length = 0, size = 0; // size: the model's after the step
};

// Runs one check over one file. Each step draws its operation and range from random_, does it on
// the file and on model_, and notes it in history_; run() then compares the sizes, and at
// intervals the whole content. The first mismatch or failed call prints a report and ends the run,
// so a model that is ahead of the file after a failure is never used again.
class Checker {
  public:
    Checker(const IoCheckOptions& options, std::FILE* report)
        : o_(options), out_(report), random_(options.seed), noise_(kNoise)
    {
        // The noise has a generator of its own, so making the table draws nothing from random_,
        // which picks the operations.
        std::mt19937_64 noise_random(options.seed ^ 0x9e3779b97f4a7c15ULL);
        for (auto& b : noise_)
            b = static_cast<unsigned char>(noise_random());
        // One buffer serves writes and reads alike. It is large enough because range_in gives no
        // length above max_length, and the whole-file pieces have just that length.
        buffer_.resize(o_.max_length);
    }
    // Closes what a run that stopped early left open; after a clean run both descriptors are
    // already -1.
    ~Checker()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (writer_ >= 0)
            ::close(writer_);
    }

    // Stops at the first step that fails, with result.done at the last step that passed its
    // checks. The caller's hook runs only after the sizes have matched.
    IoCheckResult run()
    {
        IoCheckResult result;
        fd_ = ::open(o_.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        bool clean = fd_ >= 0 || failed_call("open");
        // The writer is opened second because it has no O_CREAT and relies on the file made by the
        // first open.
        if (clean)
            clean = open_writer();
        for (number_ = 1; clean && number_ <= o_.count; ++number_) {
            const auto began = std::chrono::steady_clock::now();
            clean = one_step();
            // Measures the step alone, with its work on the model, but not the size check, the
            // hook or the whole-file comparison.
            result.longest =
                std::max<std::chrono::nanoseconds>(result.longest, std::chrono::steady_clock::now() - began);
            clean = clean && size_matches();
            if (clean && o_.after_operation)
                o_.after_operation(number_, fd_);
            // With compare_every at 0 the content is compared as a whole only once, after the last
            // operation.
            if (clean && o_.compare_every != 0 && number_ % o_.compare_every == 0)
                clean = whole_file_matches();
            if (clean)
                result.done = number_;
        }
        number_ = result.done; // the checks after the last operation
        if (clean)
            clean = whole_file_matches();
        // A close can report an error of an earlier write, so its result counts too. The exchange
        // sets the member to -1 first, so the destructor does not close the same number again.
        if (clean && ::close(std::exchange(fd_, -1)) != 0)
            clean = failed_call("close");
        if (clean && ::close(std::exchange(writer_, -1)) != 0)
            clean = failed_call("close (write-only)");
        result.clean = clean;
        // Moved out only now, since the checks above still needed the model.
        result.model = std::move(model_);
        for (std::size_t i = 0; i < kModes.size(); ++i)
            if (unsupported_[i])
                result.unsupported.emplace_back(kModes[i].name);
        return result;
    }

  private:
    // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap around at 0.
    std::uint64_t below(std::uint64_t n)
    {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
    }
    std::uint64_t size() const { return model_.size(); }

    // Draws a number below the sum of the weights and walks the table, taking each weight off
    // until the number falls inside one. A draw of 22 passes Write (20), leaves 2 and lands in
    // WriteOnlyWrite (5). The draw is below the sum, so the return after the loop is not reached.
    Kind choose()
    {
        int total = 0;
        for (const auto& w : kWeights)
            if (o_.mapped || (w.kind != Kind::MapRead && w.kind != Kind::MapWrite))
                total += w.weight;
        int pick = static_cast<int>(below(static_cast<std::uint64_t>(total)));
        for (const auto& w : kWeights) {
            // Has to skip the same kinds as the sum above, or the shares would shift.
            if (!o_.mapped && (w.kind == Kind::MapRead || w.kind == Kind::MapWrite))
                continue;
            if (pick < w.weight)
                return w.kind;
            pick -= w.weight;
        }
        return Kind::Read;
    }
    // A range that starts below the largest size and ends at or before it.
    std::pair<std::uint64_t, std::uint64_t> range_in(std::uint64_t limit)
    {
        // With a limit of 100, a max_length of 64 and an offset of 90, the length is 1 to 10. It
        // is never 0, which mmap and fallocate would refuse. The limit itself must be above 0.
        const std::uint64_t offset = below(limit);
        return {offset, 1 + below(std::min(o_.max_length, limit - offset))};
    }
    // The noise is picked by the offset in the file, not in the buffer, so same() can work out the
    // operation's number from one byte and its offset. Operation 300 writes 44 (300 - 256) mixed
    // with the noise; offset 65521 uses entry 0 again.
    void fill(std::uint64_t offset, std::uint64_t length)
    {
        for (std::uint64_t i = 0; i < length; ++i)
            buffer_[i] = static_cast<unsigned char>(number_) ^ noise_[(offset + i) % kNoise];
    }
    // Only ever grows the model, and the new bytes are zero, as a file reads in a gap that was
    // never written.
    void grow_to(std::uint64_t end)
    {
        if (end > size())
            model_.resize(end, 0);
    }
    // Takes the model's size at the moment of the call, so steps change the model first or correct
    // the entry afterwards. Noting comes before the system call, so that a failing operation is
    // the last one in the report.
    void note(const char* what, std::uint64_t offset, std::uint64_t length)
    {
        history_.push_back(Step{number_, what, offset, length, size()});
        // At least one entry is kept whatever the option says, because allocate_step changes
        // history_.back().
        while (history_.size() > std::max<std::size_t>(o_.history, 1))
            history_.pop_front();
    }

    bool one_step()
    {
        switch (choose()) {
        case Kind::Write:
            return write_step(fd_, "write");
        case Kind::WriteOnlyWrite:
            return write_step(writer_, "write (write-only open)");
        case Kind::Read:
            return read_step();
        case Kind::Truncate:
            return truncate_step();
        case Kind::Allocate:
            return allocate_step();
        case Kind::MapRead:
            return map_read_step();
        case Kind::MapWrite:
            return map_write_step();
        case Kind::Fsync:
            note("fsync", 0, 0);
            return ::fsync(fd_) == 0 || failed_call("fsync");
        case Kind::Reopen:
            return reopen_step();
        }
        return true;
    }

    // A second open, write-only, beside the read-write one: its writes take
    // another road than the page cache's, which the reads, mapped reads and
    // sizes of the read-write open must still see.
    bool open_writer()
    {
        writer_ = ::open(o_.path.c_str(), O_WRONLY);
        return writer_ >= 0 || failed_call("open (write-only)");
    }

    // The model is changed before the file, which is harmless since a failed or short write ends
    // the run. A write past the end leaves a gap that both sides must read as zeros.
    bool write_step(int fd, const char* what)
    {
        const auto [offset, length] = range_in(o_.max_size);
        fill(offset, length);
        grow_to(offset + length);
        std::memcpy(model_.data() + offset, buffer_.data(), length);
        note(what, offset, length);
        const ssize_t n = ::pwrite(fd, buffer_.data(), length, static_cast<off_t>(offset));
        if (n < 0)
            return failed_call("pwrite");
        if (static_cast<std::uint64_t>(n) != length)
            return failed("short write: " + std::to_string(n) + " bytes");
        return true;
    }

    // Most reads fall inside the file; the rest anywhere up to the largest
    // size, past the end too.
    bool read_step()
    {
        // Three reads in four stay inside the file. The size is tested first, as range_in cannot
        // take a limit of 0.
        const bool inside = size() != 0 && below(4) != 0;
        const auto [offset, length] = range_in(inside ? size() : o_.max_size);
        note("read", offset, length);
        const ssize_t n = ::pread(fd_, buffer_.data(), length, static_cast<off_t>(offset));
        if (n < 0)
            return failed_call("pread");
        // A read is cut at the end of the file: with size 100, 20 bytes at 90 must give 10, and a
        // read at 150 must give 0.
        const std::uint64_t want = offset >= size() ? 0 : std::min(length, size() - offset);
        if (static_cast<std::uint64_t>(n) != want)
            return failed("read " + std::to_string(n) + " bytes, expected " + std::to_string(want));
        return same(offset, buffer_.data(), want);
    }

    bool truncate_step()
    {
        // The + 1 lets the largest size itself come up, as well as 0.
        const std::uint64_t to = below(o_.max_size + 1);
        model_.resize(to, 0);
        // The history shows the new size in the offset column.
        note("truncate", to, 0);
        return ::ftruncate(fd_, static_cast<off_t>(to)) == 0 || failed_call("ftruncate");
    }

    bool allocate_step()
    {
        const std::size_t which = below(kModes.size());
        // The step still counts as done, though nothing is called or noted.
        if (unsupported_[which])
            return true;
        const Mode mode = kModes[which];
        const auto [offset, length] = range_in(o_.max_size);
        note(mode.name, offset, length);
        if (::fallocate(fd_, mode.flags, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
            // Only a mode that has never worked may be given up as unsupported. The same error
            // after a success is a failure.
            if (errno == EOPNOTSUPP && !worked_[which]) {
                unsupported_[which] = true;
                history_.back().what += " (not supported: left out from here)";
                return true;
            }
            return failed_call("fallocate");
        }
        worked_[which] = true;
        // The model follows only after the call, since an unsupported mode must leave it as it
        // was. With size 100 and 20 bytes at 90, zero-range grows the file to 110 and clears 90 to
        // 109, while punch-hole keeps 100 and clears 90 to 99. The two allocating modes leave
        // existing bytes alone.
        const std::uint64_t end = offset + length;
        if ((mode.flags & FALLOC_FL_KEEP_SIZE) == 0)
            grow_to(end);
        // Without the offset test, a hole punched wholly past the end would give std::fill a start
        // behind its end.
        if ((mode.flags & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0 && offset < size())
            std::fill(model_.begin() + static_cast<std::ptrdiff_t>(offset),
                      model_.begin() + static_cast<std::ptrdiff_t>(std::min(end, size())), 0);
        // The entry was noted before the size could change, so it is corrected here.
        history_.back().size = size();
        return true;
    }

    // A shared mapping of the pages under [offset, offset + length).
    struct Mapping {
        // Stays MAP_FAILED until map() succeeds, so the destructor unmaps only a real mapping. The
        // object is passed by reference, as a copy would unmap the same range twice.
        void* at = MAP_FAILED;
        std::size_t length = 0;
        std::size_t lead = 0; // offset within the first page
        ~Mapping()
        {
            if (at != MAP_FAILED)
                ::munmap(at, length);
        }
        unsigned char* bytes() const { return static_cast<unsigned char*>(at) + lead; }
    };
    bool map(Mapping& m, std::uint64_t offset, std::uint64_t length, int protection)
    {
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // mmap takes only offsets on a page bound, so the mapping starts at the page's beginning
        // and is longer by the lead. With pages of 4096, offset 5000 and length 100 give base
        // 4096, lead 904 and a mapped length of 1004.
        const std::uint64_t base = offset / page * page;
        m.lead = offset - base;
        m.length = m.lead + length;
        m.at = ::mmap(nullptr, m.length, protection, MAP_SHARED, fd_, static_cast<off_t>(base));
        return m.at != MAP_FAILED || failed_call("mmap");
    }

    bool map_read_step()
    {
        // An empty file has no page to map, and range_in needs a limit above 0. Ranges past the
        // end are not tried, because touching a page wholly beyond the file raises SIGBUS.
        if (size() == 0) {
            note("mapped read (empty file: none)", 0, 0);
            return true;
        }
        const auto [offset, length] = range_in(size());
        note("mapped read", offset, length);
        Mapping m;
        return map(m, offset, length, PROT_READ) && same(offset, m.bytes(), length);
    }

    // Past the end the file is first grown by ftruncate: a mapping reaches
    // only the file's own pages.
    bool map_write_step()
    {
        const auto [offset, length] = range_in(o_.max_size);
        if (offset + length > size()) {
            // The model grows first, so that size() is the target for both the note and ftruncate.
            // Such a step leaves two history entries with the same number.
            grow_to(offset + length);
            note("truncate (up, for a mapped write)", size(), 0);
            if (::ftruncate(fd_, static_cast<off_t>(size())) != 0)
                return failed_call("ftruncate");
        }
        fill(offset, length);
        std::memcpy(model_.data() + offset, buffer_.data(), length);
        note("mapped write", offset, length);
        Mapping m;
        if (!map(m, offset, length, PROT_READ | PROT_WRITE))
            return false;
        std::memcpy(m.bytes(), buffer_.data(), length);
        // msync needs an address on a page bound, so it gets the whole mapping and not bytes().
        // MS_SYNC waits for the write-back, so an error shows up in this step.
        return ::msync(m.at, m.length, MS_SYNC) == 0 || failed_call("msync");
    }

    bool reopen_step()
    {
        // One reopen in four also empties the file, and the model with it.
        const bool truncating = below(4) == 0;
        if (truncating)
            model_.clear();
        note(truncating ? "close, reopen O_TRUNC" : "close, reopen", 0, 0);
        // Both descriptors are closed before either is opened again, so the file has no open
        // descriptor of this checker in between.
        if (::close(std::exchange(fd_, -1)) != 0)
            return failed_call("close");
        if (::close(std::exchange(writer_, -1)) != 0)
            return failed_call("close (write-only)");
        fd_ = ::open(o_.path.c_str(), O_RDWR | (truncating ? O_TRUNC : 0));
        return (fd_ >= 0 || failed_call("open")) && open_writer();
    }

    // Asks the read-write descriptor, so it also checks that growth through the write-only one is
    // seen there.
    bool size_matches()
    {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return failed_call("fstat");
        if (static_cast<std::uint64_t>(st.st_size) != size())
            return failed("fstat size " + std::to_string(st.st_size) + ", expected " +
                          std::to_string(size()));
        return true;
    }

    // The whole file read back in pieces, then one read past its end.
    bool whole_file_matches()
    {
        // With size 100 and pieces of 64, it reads 64 bytes at 0, 36 at 64 and none at 128, where
        // it ends. An empty file gets just the one read that must give nothing.
        for (std::uint64_t at = 0;; at += o_.max_length) {
            const ssize_t n = ::pread(fd_, buffer_.data(), o_.max_length, static_cast<off_t>(at));
            if (n < 0)
                return failed_call("pread (whole file)");
            const std::uint64_t want = at >= size() ? 0 : std::min(o_.max_length, size() - at);
            if (static_cast<std::uint64_t>(n) != want)
                return failed("whole-file read at " + std::to_string(at) + " gave " + std::to_string(n) +
                              " bytes, expected " + std::to_string(want));
            if (!same(at, buffer_.data(), want, "whole-file read"))
                return false;
            if (want == 0)
                return true;
        }
    }

    // Compares `got` with the model at [offset, offset + length).
    bool same(std::uint64_t offset, const unsigned char* got, std::uint64_t length, const char* by = nullptr)
    {
        const unsigned char* want = model_.data() + offset;
        // memcmp settles the usual case; the byte-by-byte search runs only to find the place to
        // report.
        if (length == 0 || std::memcmp(got, want, length) == 0)
            return true;
        std::uint64_t i = 0;
        while (i < length && got[i] == want[i])
            ++i;
        // Mapped bytes can change between the two looks. If no difference is left, there is no
        // byte at i to report.
        if (i == length)
            return true;
        const std::uint64_t at = offset + i;
        std::string shown = "first difference at offset " + std::to_string(at) + hex(at) + "\n  expected:";
        // Shows at most 16 bytes from the first difference on, fewer at the end of the range.
        const std::uint64_t end = std::min(length, i + 16);
        for (std::uint64_t j = i; j < end; ++j)
            shown += byte(want[j]);
        shown += "\n  found:   ";
        for (std::uint64_t j = i; j < end; ++j)
            shown += byte(got[j]);
        // Undoes the mixing of fill(): a found 0x76 over noise 0x5a gives 0x2c, so operation 44,
        // 300 or 556 and so on. A zero byte may also come from a hole, so the report names both.
        const unsigned writer = got[i] ^ noise_[at % kNoise];
        shown += "\n  the byte found is what an operation numbered " + std::to_string(writer) +
                 " (mod 256) writes there" + (got[i] == 0 ? ", or a hole" : "");
        if (by != nullptr)
            shown = std::string(by) + ": " + shown;
        return failed(shown);
    }
    static std::string hex(std::uint64_t v)
    {
        char s[24];
        std::snprintf(s, sizeof s, " (0x%llx)", static_cast<unsigned long long>(v));
        return s;
    }
    static std::string byte(unsigned char b)
    {
        char s[4];
        std::snprintf(s, sizeof s, " %02x", b);
        return s;
    }

    // Returns false like failed(), so a step can end in `call == 0 || failed_call(...)`. It has to
    // come straight after the failed call, while errno is still that call's.
    bool failed_call(const char* call) { return failed(std::string(call) + ": " + std::strerror(errno)); }
    bool failed(const std::string& what)
    {
        std::fprintf(out_, "io check FAILED: %s\n  seed %llu, operation %llu of %llu, file %s\n",
                     what.c_str(), static_cast<unsigned long long>(o_.seed),
                     static_cast<unsigned long long>(number_), static_cast<unsigned long long>(o_.count),
                     o_.path.c_str());
        std::fprintf(out_, "  last operations (offset, length, model size after):\n");
        for (const auto& s : history_)
            std::fprintf(out_, "  %8llu %-40s %10llu %8llu %10llu\n",
                         static_cast<unsigned long long>(s.number), s.what.c_str(),
                         static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(s.length),
                         static_cast<unsigned long long>(s.size));
        std::fflush(out_);
        return false;
    }

    // A reference, so the options must outlive the checker.
    const IoCheckOptions& o_;
    std::FILE* out_;
    std::mt19937_64 random_;
    std::vector<unsigned char> noise_;
    std::vector<unsigned char> model_, buffer_;
    std::deque<Step> history_;
    // By position in kModes: a mode found unsupported is skipped from then on, and one that has
    // worked may no longer be unsupported.
    std::array<bool, kModes.size()> unsupported_{}, worked_{};
    std::uint64_t number_ = 0;
    int fd_ = -1;
    int writer_ = -1; // write-only, beside fd_
};

} // namespace

// The checker lives until the end of the return expression, so its destructor closes what a failed
// run left open, while the result has already been taken out by value.
IoCheckResult run_io_check(const IoCheckOptions& options, std::FILE* report)
{
    return Checker(options, report).run();
}

} // namespace talvek::kova::testing
