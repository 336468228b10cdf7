// The pool settings model against the fake service: reading a pool with
// members in every state, the reads that fail, the change tests, the
// priority order, new members' defaults and the colour pictures.
#include <sys/stat.h>

#include <wx/dcmemory.h>

#include <filesystem>
#include <functional>

#include "vplib/vp_colours.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/pool_editing/colour_images.h"
#include "vpui/pool_editing/pool_edit_state.h"
#include "vpui/pool_editing/pool_settings.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using PoolSettingsModel = GuiTest;

// Pool "Media": an online volume, a pool as member, an offline member with
// its own colour, and members refused or damaged. The online member's
// near-line target is the offline one, and the offline one's the online one.
// `bad_colour` stores a colour text that is no colour on the first member.
void* AddMediaPool(FakeService& service, bool bad_colour = false)
{
    // All three volumes have 4000 bytes, so the size of 0 later expected for "Locked" and "Broken"
    // comes from the member's state and not from its volume.
    for (const char* name : {"Alpha", "Locked", "Broken"}) {
        FakeVolume volume(std::string("/vol/") + name, name);
        volume.totalBytes = 4000;
        service.AddVolume(volume);
    }
    // Each member is given as path, type and priority. Types 1 and 6 separate a volume from a pool
    // used as member, and the empty path makes the third member absent.
    void* pool = service.AddPool({"Media",
                                  "/Volumes/Media",
                                  1,
                                  {{"/vol/Alpha", 1, 1},
                                   {"/Volumes/Inner", 6, 2},
                                   {"", 1, 3},
                                   {"/vol/Locked", 1, 4},
                                   {"/vol/Broken", 1, 5}}});
    // The two strategies differ, as do the two limits below, so a reader that mixed them up would
    // be noticed.
    service.SetPoolStrategies(pool, 3, 2);
    std::vector<FakeMemberProperties> p(5);
    // The bad text has the right length, but G is not a hexadecimal digit.
    p[0].colour = bad_colour ? "12345G" : "00AA11";
    p[0].affinity = "mp3 flac";
    p[0].deviceName = "/dev/sdz1";
    p[0].softLimit = 80;
    p[0].optimizationLimit = 70;
    // Targets are member handles, so they can be set only after AddPool has created the members.
    p[0].nearLineTarget = service.Member(pool, 2);
    p[1].suggestedName = "Inner";
    p[1].totalBytes = 5000;
    p[2].colour = "123456";
    p[2].suggestedName = "Stick";
    // A stored size for the absent member; the read is still expected to report 0 for it.
    p[2].totalBytes = 999;
    p[2].nearLineTarget = service.Member(pool, 0);
    // Status 4 is expected to read as "access denied" and status 3, set on the last member, as
    // "error".
    p[3].status = 4;
    p[3].suggestedName = "Locked";
    p[4].status = 3;
    p[4].suggestedName = "Broken";
    for (std::size_t k = 0; k < p.size(); ++k)
        service.SetMemberProperties(service.Member(pool, k), p[k]);
    return pool;
}

TEST_F(PoolSettingsModel, ReadsEveryMemberStateAndKeepsAnOfflineMembersColourAndTarget)
{
    FakeService service;
    ASSERT_TRUE(service.Started());
    void* pool = AddMediaPool(service);

    // The constructor does the whole read, and Valid tells whether it succeeded.
    const PoolSettings settings(static_cast<VP_POOL_HANDLE>(pool));
    ASSERT_TRUE(settings.Valid);
    EXPECT_EQ(settings.Name, "Media");
    // The pool was added with "/Volumes/Media", but the path comes back below the test's root.
    EXPECT_EQ(settings.MountLocation, root_.join("Volumes/Media"));
    EXPECT_EQ(settings.Strategy, 3u);
    EXPECT_EQ(settings.SecondaryStrategy, 2u);
    EXPECT_EQ(settings.Status, 1u);
    ASSERT_EQ(settings.Volumes.size(), 5u);

    // Only the first two members are online and have a path and a size. #FF8000 is the colour
    // expected wherever AddMediaPool stored none.
    const struct {
        wxString system, displayed;
        std::uint64_t size;
        wxString colour;
    } expected[] = {
        {"/vol/Alpha", "Alpha", 4000, "#00AA11"}, {"/Volumes/Inner", "Inner", 5000, "#FF8000"},
        {"", "Stick (missing)", 0, "#123456"},    {"", "Locked (access denied)", 0, "#FF8000"},
        {"", "Broken (error)", 0, "#FF8000"},
    };
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const VolumeInfoAndProps& entry = settings.Volumes[k];
        EXPECT_EQ(entry.MemberHandle, service.Member(pool, k));
        EXPECT_EQ(entry.SystemName, expected[k].system);
        EXPECT_EQ(entry.DisplayedName, expected[k].displayed);
        EXPECT_EQ(entry.TotalSize, expected[k].size);
        EXPECT_EQ(entry.Colour.GetAsString(wxC2S_HTML_SYNTAX), expected[k].colour);
        EXPECT_EQ(entry.Priority, k + 1);
    }
    const VolumeInfoAndProps& alpha = settings.Volumes[0];
    EXPECT_EQ(alpha.Affinity, "mp3 flac");
    EXPECT_EQ(alpha.DeviceName, "/dev/sdz1");
    EXPECT_EQ(alpha.SoftLimit, 80u);
    EXPECT_EQ(alpha.OptimizationLimit, 70u);
    EXPECT_EQ(alpha.VolumeType, 1u);
    EXPECT_EQ(settings.Volumes[1].VolumeType, 6u);
    // The absent target names no volume, but is kept.
    EXPECT_EQ(alpha.NearLineTarget, "");
    // The handle keeps the link to the absent member, which has no path to be named by. In the
    // other direction the target is online, so its path is filled in.
    EXPECT_EQ(alpha.NearLineTargetMember, service.Member(pool, 2));
    EXPECT_EQ(settings.Volumes[2].NearLineTarget, "/vol/Alpha");
    EXPECT_EQ(settings.Volumes[1].NearLineTargetMember, nullptr);
    // Lists draw what is not online in red.
    EXPECT_EQ(ListColourOf(settings.Volumes[2]), wxColour(255, 0, 0));
    EXPECT_EQ(ListColourOf(alpha), alpha.Colour);

    // A null handle stands for a pool not created yet: the result is valid and empty, with status
    // 2.
    const PoolSettings fresh(nullptr);
    EXPECT_TRUE(fresh.Valid);
    EXPECT_EQ(fresh.Status, 2u);
    EXPECT_TRUE(fresh.Volumes.empty());
    EXPECT_TRUE(fresh.Name.empty());
}

// One failed operation is enough to make the settings invalid, so a half-read pool is not mistaken
// for a complete one. The cases after the table cover a colour that cannot be parsed and one that
// cannot be read for an absent member.
TEST_F(PoolSettingsModel, AFailedReadFailsTheWholeRead)
{
    // Each operation fails on its own, for every handle.
    const struct {
        const char* operation;
        bool valid;
    } cases[] = {
        {"GetPoolName", false},
        {"GetPoolStrategy", false},
        {"GetPoolSecondaryStrategy", false},
        {"GetPoolStats", false},
        {"GetPoolableVolumes", false},
        {"GetMemberFromPool", false},
        {"GetMemberStats", false},
        {"MemberIsIdenticalToVolume", false},
        {"GetMemberSuggestedName", false},
        {"GetMemberGUID", false},
        {"GetMemberType", false},
        {"GetMemberPriority", false},
        {"GetMemberSoftLimit", false},
        {"GetMemberOptimizationLimit", false},
        {"GetMemberAffinity", false},
        {"GetMemberColour", false},
        {"GetMemberDeviceName", false},
        {"GetMemberNearLineTarget", false},
        // Only logged: the pool as member reads with an empty mount path.
        {"GetMemberMountPoint", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // A new service for each case, so an earlier failure does not carry over into the next
        // one.
        FakeService service;
        ASSERT_TRUE(service.Started());
        void* pool = AddMediaPool(service);
        // Set after the pool is built, so that only the read meets the failure.
        service.Fail(c.operation);
        const PoolSettings settings(static_cast<VP_POOL_HANDLE>(pool));
        EXPECT_EQ(settings.Valid, c.valid);
        if (c.valid) {
            // Index 1 is "Inner", the pool used as member, whose path comes from the operation
            // that failed.
            EXPECT_EQ(settings.Volumes.at(1).SystemName, "");
        }
    }
    FakeService service;
    ASSERT_TRUE(service.Started());
    void* pool = AddMediaPool(service, true);
    const PoolSettings bad(static_cast<VP_POOL_HANDLE>(pool));
    EXPECT_FALSE(bad.Valid);
    // A member that is not online and has no colour to read is red.
    service.SetMemberProperties(service.Member(pool, 0), FakeMemberProperties{});
    // Naming a handle limits the failure to the absent member; in the table the same operation
    // fails for every member and spoils the read. Member 0 has just lost its bad colour text,
    // which would otherwise make this read invalid too.
    service.Fail("GetMemberColour", service.Member(pool, 2));
    const PoolSettings red(static_cast<VP_POOL_HANDLE>(pool));
    ASSERT_TRUE(red.Valid);
    EXPECT_EQ(red.Volumes.at(2).Colour, wxColour(255, 0, 0));
}

// The result is an index, -1 for no match, or -2 when the service could not answer, so callers
// must not treat every negative value as "not found".
TEST_F(PoolSettingsModel, IndexOfAMemberAmongVolumes)
{
    FakeService service;
    ASSERT_TRUE(service.Started());
    void* pool = service.AddPool({"P", "/Volumes/P", 2, {{"/vol/B", 1, 1}}});
    auto* member = static_cast<VP_MEMBER_HANDLE>(service.Member(pool, 0));
    VolumeList volumes(3);
    volumes[0].SystemName = "/vol/A";
    volumes[1].SystemName = "/vol/B";
    // A duplicate of the entry before it: the first match, index 1, is the one returned.
    volumes[2].SystemName = "/vol/B";
    EXPECT_EQ(PoolSettings::GetIndexOfVolumeInVolumeList(member, volumes), 1);
    EXPECT_EQ(PoolSettings::GetIndexOfVolumeInVolumeList(member, VolumeList(1)), -1);
    // The failure stays in force for the last check as well. If the null member were passed to the
    // service, the result would be -2 instead of -1.
    service.Fail("MemberIsIdenticalToVolume");
    EXPECT_EQ(PoolSettings::GetIndexOfVolumeInVolumeList(member, volumes), -2);
    // A null member is no volume and the service is not asked.
    EXPECT_EQ(PoolSettings::GetIndexOfVolumeInVolumeList(nullptr, volumes), -1);
}

VolumeInfoAndProps Entry(const char* system, std::uintptr_t handle, std::uint32_t priority)
{
    VolumeInfoAndProps entry;
    entry.SystemName = system;
    entry.DisplayedName = system;
    // The number only serves as an identity to compare; there is no member behind it, so it must
    // not be passed to a service.
    entry.MemberHandle = reinterpret_cast<VP_MEMBER_HANDLE>(handle);
    entry.Priority = priority;
    // Both limits start at 90, so the cases below that set 50 are real changes.
    entry.SoftLimit = 90;
    entry.OptimizationLimit = 90;
    return entry;
}

// Each case edits a copy of the same four members and checks three answers. A removal or an
// addition also counts as a change of settings, while a change of settings alone is neither of the
// two.
TEST_F(PoolSettingsModel, ChangeTests)
{
    // Two volumes and two absent members (no path, told apart by handle).
    const VolumeList initial = {Entry("/vol/A", 0x10, 1), Entry("/vol/B", 0x20, 2), Entry("", 0x30, 3),
                                Entry("", 0x40, 4)};
    const struct {
        const char* name;
        std::function<void(VolumeList&)> edit;
        bool removed, added, changed;
    } cases[] = {
        {"unchanged", [](VolumeList&) {}, false, false, false},
        {"a volume removed", [](VolumeList& l) { l.erase(l.begin()); }, true, false, true},
        {"an absent member removed", [](VolumeList& l) { l.pop_back(); }, true, false, true},
        {"a volume added", [](VolumeList& l) { l.push_back(Entry("/vol/C", 0, 5)); }, false, true, true},
        {"a volume swapped for another", [](VolumeList& l) { l[1] = Entry("/vol/C", 0, 2); }, true, true,
         true},
        {"an absent member swapped for another", [](VolumeList& l) { l[3] = Entry("", 0x50, 4); }, true, true,
         true},
        {"priority", [](VolumeList& l) { l[0].Priority = 9; }, false, false, true},
        {"soft limit", [](VolumeList& l) { l[2].SoftLimit = 50; }, false, false, true},
        {"optimization limit", [](VolumeList& l) { l[1].OptimizationLimit = 50; }, false, false, true},
        {"affinity", [](VolumeList& l) { l[0].Affinity = "jpg"; }, false, false, true},
        {"near-line target", [](VolumeList& l) { l[0].NearLineTarget = "/vol/B"; }, false, false, true},
        {"absent near-line target",
         [](VolumeList& l) { l[1].NearLineTargetMember = reinterpret_cast<VP_MEMBER_HANDLE>(0x30); }, false,
         false, true},
        {"colour, names and device only",
         [](VolumeList& l) {
             // Colour, displayed name and device name are not among the compared settings, so
             // editing them reports no change.
             l[0].Colour = *wxBLUE;
             l[1].DisplayedName = "other";
             l[2].DeviceName = "/dev/x";
         },
         false, false, false},
        {"order only (same priorities)", [](VolumeList& l) { std::swap(l[0], l[1]); }, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without a pool and then given both lists directly, so the comparison needs no
        // service.
        PoolEditState state(nullptr);
        state.InitialSettings.Volumes = initial;
        state.SelectedVolumes = initial;
        // Only the selected list is edited; the initial one stays as the reference.
        c.edit(state.SelectedVolumes);
        EXPECT_EQ(state.MembersHaveBeenRemoved(), c.removed);
        EXPECT_EQ(state.NewMembersHaveBeenAdded(), c.added);
        EXPECT_EQ(state.MembersSettingsHaveChanged(), c.changed);
    }
}

TEST_F(PoolSettingsModel, PrioritiesSortBySelectionAndNewMembersGetDefaults)
{
    PoolEditState state(nullptr);
    // Priorities 2, 1, 2, 1: the ties show how entries of equal priority end up.
    state.InitialSettings.Volumes = {Entry("a", 1, 2), Entry("b", 2, 1), Entry("c", 3, 2), Entry("d", 4, 1)};
    state.SyncSelectedVolumesWithPool();
    // The first entry with the smallest remaining priority moves forward by
    // a swap: "a" and "c" end the other way round.
    std::vector<wxString> order;
    for (const auto& e : state.SelectedVolumes)
        order.push_back(e.SystemName);
    // From a, b, c, d the first step swaps b with a, giving b, a, c, d. The second swaps d with a,
    // giving b, d, c, a. In the third c and a tie at 2, and c comes first, so it stays.
    EXPECT_EQ(order, (std::vector<wxString>{"b", "d", "c", "a"}));
    // Priorities now follow the position in the list, so 1, 1, 2, 2 become 1, 2, 3, 4 and the ties
    // are gone.
    state.UpdateVolumePrioritiesInSelectedList();
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(state.SelectedVolumes[k].Priority, k + 1);

    VolumeInfoAndProps fresh = Entry("e", 0, 5);
    // A limit of 0 means not set yet, and such limits are expected to become 90.
    fresh.SoftLimit = 0;
    fresh.OptimizationLimit = 0;
    // Neither zero nor the default, so overwriting a limit that was already chosen would show.
    state.SelectedVolumes[0].SoftLimit = 40;
    state.SelectedVolumes[0].OptimizationLimit = 30;
    state.SelectedVolumes.push_back(fresh);
    state.InitializeNewVolumesSettings();
    EXPECT_EQ(state.SelectedVolumes[0].SoftLimit, 40u);
    EXPECT_EQ(state.SelectedVolumes[0].OptimizationLimit, 30u);
    EXPECT_EQ(state.SelectedVolumes[4].SoftLimit, 90u);
    EXPECT_EQ(state.SelectedVolumes[4].OptimizationLimit, 90u);
}

TEST_F(PoolSettingsModel, NewMembersTakeTheFirstUnusedPaletteColourAndThe21stBlack)
{
    // The last check depends on this count: with twenty colours in use, the next entry is the
    // 21st.
    ASSERT_EQ(VP::DefaultColours.size(), 20u);
    VolumeList list;
    EXPECT_EQ(GetUnusedDefaultColour(list), VP::DefaultColours[0]);
    list.push_back(Entry("a", 0, 1));
    list.back().Colour = VP::DefaultColours[1];
    list.push_back(Entry("b", 0, 2));
    list.back().Colour = wxColour(1, 2, 3);
    // Palette[1] and a colour from outside the palette are in use. The search starts at the
    // beginning rather than after the last colour used, so palette[0] is still the answer.
    EXPECT_EQ(GetUnusedDefaultColour(list), VP::DefaultColours[0]);
    list.back().Colour = VP::DefaultColours[0];
    // With 0 and 1 both taken, the first free colour is palette[2].
    EXPECT_EQ(GetUnusedDefaultColour(list), VP::DefaultColours[2]);

    VolumeList full;
    for (const wxColour& colour : VP::DefaultColours) {
        full.push_back(Entry("v", 0, 1));
        full.back().Colour = colour;
    }
    // With the whole palette in use the result is black; colours are not handed out a second time.
    EXPECT_EQ(GetUnusedDefaultColour(full), wxColour(0, 0, 0));
}

wxColour PixelAt(const wxBitmap& bitmap, int x, int y)
{
    // The pixels are read from an image copy of the bitmap. The point must lie inside the picture.
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

TEST_F(PoolSettingsModel, OnePicturePerColourSharedByItsMembers)
{
    ColourImages images;
    const wxColour green(0, 170, 17);
    const int first = images.GetIndexOfImageForColour(green);
    // A separately built object with the same red, green and blue gets the same index, so colours
    // are matched by value.
    EXPECT_EQ(images.GetIndexOfImageForColour(wxColour(0, 170, 17)), first);
    const int second = images.GetIndexOfImageForColour(*wxBLUE);
    EXPECT_NE(second, first);
    // Three requests for two different colours leave two pictures in the list.
    EXPECT_EQ(images.List().GetImageCount(), 2);

    const wxBitmap picture = images.List().GetBitmap(first);
    EXPECT_EQ(picture.GetWidth(), 12);
    EXPECT_EQ(picture.GetHeight(), 14);
    // The middle of the 12 by 14 picture, well inside the coloured square.
    EXPECT_EQ(PixelAt(picture, 6, 7), green);
    EXPECT_EQ(PixelAt(picture, 0, 0), *wxWHITE); // above the rounded square
}

TEST_F(PoolSettingsModel, DefinitionsFolderIsMadeWithEveryMissingParent)
{
    // The byte 0xFF cannot occur in valid UTF-8, so the folder is made correctly only if the path
    // keeps its raw bytes through the conversion.
    const std::string deep = root_.join("var/lib/talvek/a/b\xff/Pool Definitions");
    MakeVPDFilesPath(VP::PathFromBytes(deep));
    struct stat st {};
    // Looked up with the original bytes, so a folder made under a converted name would not be
    // found.
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode has to be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A parent made along the way must get the same mode as the last folder.
    ASSERT_EQ(::stat(root_.join("var/lib/talvek/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    MakeVPDFilesPath(VP::PathFromBytes(deep)); // already there: nothing to do
    EXPECT_TRUE(std::filesystem::is_directory(deep));
}

} // namespace
} // namespace VP_UI::testing
