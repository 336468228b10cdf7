/*
 * Lists scratch folders through NativeDir and checks which entries come back, what attributes they
 * carry and how a listing starts and ends. A listing calls GetFirstFile, which takes the filter,
 * then GetNextFile with the same entry object until the answer is no longer ENTRY. The fixture
 * fills a tmpfs volume with a fixed set of entries before each test. The expected names, sizes and
 * counts are derived from that set, so an entry added there changes them too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "scratch_volumes.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"

namespace {

using VP::NativeDir;
using VP::NativeDirBase;
using namespace vpfiles_test;

// Returns an empty set both for a folder that cannot be listed and for one with nothing suitable;
// only first_answer tells NOT_FOUND from NO_MORE_ENTRIES. The set makes the order of entries
// irrelevant.
std::set<std::string> List(const std::string& folder, unsigned filter, int* first_answer = nullptr)
{
    NativeDir dir(wxString::FromUTF8(folder));
    NativeDirBase::FileAttributes entry;
    std::set<std::string> names;
    int answer = dir.GetFirstFile(entry, filter);
    if (first_answer)
        *first_answer = answer;
    if (answer != NativeDirBase::ENTRY)
        return names;
    while (answer == NativeDirBase::ENTRY) {
        // Taken as bytes, so that a name that is not valid UTF-8 still compares exactly.
        names.insert(VP::BytesFromPath(entry.Name));
        answer = dir.GetNextFile(entry);
    }
    // A listing that breaks off with another answer fails here instead of passing as a short one.
    EXPECT_EQ(answer, NativeDirBase::NO_MORE_ENTRIES);
    return names;
}

class NativeDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vol_ = volumes_.Tmpfs("M");
        for (const char* folder : {"/System", "/Docs", "/Docs/System", "/Docs/system", "/.hidden_dir"})
            ASSERT_EQ(::mkdir((vol_ + folder).c_str(), 0755), 0);
        // The five bytes written here are the size expected of a.txt later.
        for (const char* file : {"/.DS_Store", "/.VolumeGUID.vpg", "/a.txt", "/Docs/x"})
            WriteFile(vol_ + file, "12345");
        ASSERT_EQ(::symlink("Docs", (vol_ + "/link_to_dir").c_str()), 0);
    }
    ScratchVolumes volumes_;
    std::string vol_;
};

struct FilterCase {
    unsigned filter;
    std::set<std::string> expected;
};

TEST_F(NativeDirTest, FiltersByKindDotNamesAndExcludedNames)
{
    // The filter is a sum of bits: 1 lets in files and links, 2 folders, 4 names with a leading
    // dot, and 8 drops the excluded names. So 15 is 7 without System, .DS_Store and
    // .VolumeGUID.vpg, while .hidden_dir stays.
    const FilterCase cases[] = {
        {7, {"System", "Docs", ".hidden_dir", ".DS_Store", ".VolumeGUID.vpg", "a.txt", "link_to_dir"}},
        {15, {"Docs", ".hidden_dir", "a.txt", "link_to_dir"}},
        {3, {"System", "Docs", "a.txt", "link_to_dir"}},
        {2, {"System", "Docs"}}, // a link to a folder is not a folder
        {6, {"System", "Docs", ".hidden_dir"}},
        {5, {".DS_Store", ".VolumeGUID.vpg", "a.txt", "link_to_dir"}},
    };
    for (const FilterCase& c : cases)
        EXPECT_EQ(List(vol_, c.filter), c.expected) << "filter " << c.filter;
    // Excluded names are matched exactly at any depth: "System" goes, "system" stays.
    EXPECT_EQ(List(vol_ + "/Docs", 15), (std::set<std::string>{"system", "x"}));
}

TEST_F(NativeDirTest, EntryCarriesSizeTimeAndKind)
{
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (vol_ + "/a.txt").c_str(), times, 0), 0);
    NativeDir dir(wxString::FromUTF8(vol_));
    NativeDirBase::FileAttributes entry;
    int answer = dir.GetFirstFile(entry, 7);
    int seen = 0;
    for (; answer == NativeDirBase::ENTRY; answer = dir.GetNextFile(entry)) {
        EXPECT_TRUE(entry.ModificationTime.IsValid());
        EXPECT_FALSE(entry.CreationTime.IsValid());
        EXPECT_EQ(entry.IsHidden, entry.Name.StartsWith("."));
        if (entry.IsDirectory) {
            EXPECT_EQ(entry.Size, 0u) << entry.Name;
        }
        if (entry.Name == "a.txt") {
            ++seen;
            EXPECT_EQ(entry.Size, 5u);
            EXPECT_EQ(entry.ModificationTime.GetTicks(), 1600000000);
        }
        if (entry.Name == "link_to_dir") {
            ++seen;
            EXPECT_FALSE(entry.IsDirectory);
            // The size of a link is the length of its target, "Docs", hence 4.
            EXPECT_EQ(entry.Size, 4u); // the link's own size
        }
    }
    EXPECT_EQ(answer, NativeDirBase::NO_MORE_ENTRIES);
    // Without this count the checks by name would pass unnoticed if either entry were never
    // listed.
    EXPECT_EQ(seen, 2);
}

TEST_F(NativeDirTest, AnswersForMissingFileEmptyAndRestart)
{
    int first = -1;
    List(vol_ + "/a.txt", 7, &first);
    // A path that names a file gets the same answer as one that names nothing.
    EXPECT_EQ(first, NativeDirBase::NOT_FOUND);
    List(vol_ + "/nothing", 7, &first);
    EXPECT_EQ(first, NativeDirBase::NOT_FOUND);
    ASSERT_EQ(::mkdir((vol_ + "/empty").c_str(), 0755), 0);
    List(vol_ + "/empty", 7, &first);
    EXPECT_EQ(first, NativeDirBase::NO_MORE_ENTRIES);
    // A folder with only unsuitable entries also ends at once.
    List(vol_ + "/Docs/System", 7, &first);
    ASSERT_EQ(first, NativeDirBase::NO_MORE_ENTRIES);
    WriteFile(vol_ + "/Docs/System/f", "");
    List(vol_ + "/Docs/System", 2, &first);
    // The folder now holds a file, but filter 2 takes folders only.
    EXPECT_EQ(first, NativeDirBase::NO_MORE_ENTRIES);

    // A second GetFirstFile starts again from the first entry, with its own filter.
    NativeDir dir(wxString::FromUTF8(vol_));
    NativeDirBase::FileAttributes entry;
    std::set<std::string> first_pass, second_pass;
    for (int a = dir.GetFirstFile(entry, 7); a == 0; a = dir.GetNextFile(entry))
        first_pass.insert(entry.Name.utf8_string());
    ASSERT_EQ(dir.GetFirstFile(entry, 7), NativeDirBase::ENTRY);
    // GetFirstFile already delivered an entry, which must be kept before GetNextFile overwrites
    // it.
    second_pass.insert(entry.Name.utf8_string());
    while (dir.GetNextFile(entry) == NativeDirBase::ENTRY)
        second_pass.insert(entry.Name.utf8_string());
    EXPECT_EQ(first_pass, second_pass);
    // Seven entries from SetUp and the folder "empty" made above.
    EXPECT_EQ(first_pass.size(), 8u);
}

TEST_F(NativeDirTest, EveryNameIsListedByItsBytes)
{
    ASSERT_EQ(::mkdir((vol_ + "/bytes").c_str(), 0755), 0);
    // The display form replaces what is not UTF-8 and escapes a newline, so it cannot serve to
    // open the item. The lone byte E9 becomes one U+FFFD; ED B2 80, an encoded surrogate, becomes
    // three, one for each byte.
    const struct {
        std::string name;
        bool utf8;
        const char* display;
    } cases[] = {
        {"caf\xe9", false, "caf\xEF\xBF\xBD"},
        {"caf\xc3\xa9", true, "caf\xC3\xA9"},
        {"two\nlines", true, "two\\nlines"},
        {"\xed\xb2\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        WriteFile(vol_ + "/bytes/" + c.name, "x");
        names.insert(c.name);
    }
    EXPECT_EQ(List(vol_ + "/bytes", 7), names);

    NativeDir dir(VP::PathFromBytes(vol_ + "/bytes"));
    NativeDirBase::FileAttributes entry;
    int seen = 0;
    for (int answer = dir.GetFirstFile(entry, 7); answer == NativeDirBase::ENTRY;
         answer = dir.GetNextFile(entry)) {
        for (const auto& c : cases) {
            if (VP::BytesFromPath(entry.Name) != c.name)
                continue;
            ++seen;
            EXPECT_EQ(entry.NameIsUtf8, c.utf8) << c.display;
            EXPECT_EQ(entry.DisplayName, wxString::FromUTF8(c.display));
        }
    }
    // Each of the four names must have been matched by its bytes.
    EXPECT_EQ(seen, 4);
}

} // namespace
