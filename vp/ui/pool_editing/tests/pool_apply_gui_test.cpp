// The edit pool dialog's OK against the fake service: the calls in their
// order, the questions and boxes from a table, a failure at each service
// step with its report, the half-created pool removed, a volume taken from
// another pool put back there, and a second OK after a failed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vpui/pool_editing/pool_apply.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Answers the questions from a list and records what was shown.
class TableHost final : public PoolApplyHost {
  public:
    wxString PoolNameText() const override { return name; }
    wxString MountLocationText() const override { return location; }
    // Writes the field that MountLocationText reads, so a location put back during one OK is what
    // the next OK starts from.
    void SetMountLocationText(const wxString& text) override { location = text; }
    void FocusPoolName() override { nameFocused = true; }
    // Answers are used up from the front, one for each question. The question is recorded before
    // the check for an answer, so it is in asked even when the list is empty; that case fails the
    // test and counts as No.
    bool Confirm(const wxString& text) override
    {
        asked.push_back(Tag(text));
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question " << text;
            return false;
        }
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    // A box becomes "caption: tag", for example "Error Applying Changes: T4". The style argument
    // is not recorded.
    void ShowMessage(const wxString& text, const wxString& caption, long) override
    {
        boxes.push_back((caption + ": " + Tag(text)).ToStdString());
    }
    // Records the handle and reports success without telling the fake service, so a pool with
    // status 1 still has status 1 there afterwards.
    bool UnmountPool(void* pool) override
    {
        unmounted.push_back(pool);
        return true;
    }
    bool UpdateAmbiguityAnalysisIfNeeded(void* pool) override
    {
        analysed.push_back(pool);
        return true;
    }
    // The long texts by their names.
    static std::string Tag(const wxString& text)
    {
        // Matched by the start of the text. A text that fits no entry comes back whole, which lets
        // the tests compare the shorter messages word for word.
        const std::pair<const char*, const char*> tags[] = {
            {"Changing pool members", "T1"},
            {"The pool will be dismounted", "T2"},
            {"Changing the mount location", "T3"},
            {"Members of the pool are currently being optimized", "T4"},
            {"Members of the pool are part of another pool", "T5"}};
        for (const auto& [start, tag] : tags)
            if (text.StartsWith(start))
                return tag;
        return text.ToStdString();
    }

    wxString name;
    wxString location;
    std::deque<bool> answers;
    std::vector<std::string> asked;
    std::vector<std::string> boxes;
    std::vector<void*> unmounted;
    std::vector<void*> analysed;
    bool nameFocused = false;
};

// The calls that change something, as "Operation label".
bool Changes(const std::string& op)
{
    // rfind with position 0 can match only at the very start, so "SetPoolName" counts as a change
    // and "GetPoolStats" does not.
    for (const char* prefix : {"Set", "Add", "Remove", "Create", "Update", "Hide", "Show"})
        if (op.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// A test first fills the service, then calls Open, edits the selection with Add and Remove, and
// calls Ok. The selection, the host and the edited handle outlive an OK, so a test can press OK
// again after a failure; Open starts a new selection but leaves the host's answers and records as
// they are.
class PoolApplyTest : public GuiTest {
  public:
    void SetUp() override { Restart(); }
    // A fresh service with no pools; /vol/C a free volume.
    void Restart()
    {
        // The old service is destroyed before the next one is built. Assigning straight away would
        // construct the second while the first was still alive.
        fake.reset();
        fake = std::make_unique<FakeService>();
        ASSERT_TRUE(fake->Started());
        fake->SetDefinitionStore(root_.join("var/lib/talvek/vpd"));
        fake->AddVolume({"/vol/C", "C"});
    }
    // The pool with members at the paths (volumes named after their last letter).
    void* AddPoolOf(const std::string& name, unsigned status, const std::vector<std::string>& paths)
    {
        FakePool p{name, "/Volumes/" + name, status, {}};
        // The number is computed before the push, so the paths get 1, 2, 3 in the order given.
        for (const std::string& path : paths)
            p.members.push_back({path, 1, static_cast<unsigned>(p.members.size() + 1)});
        void* pool = fake->AddPool(p);
        // The volumes come after the pool because each one carries its handle. A path must not be
        // empty: substr would throw, while "/vol/A" gives the name "A".
        for (const std::string& path : paths)
            fake->AddVolume({path, path.substr(path.size() - 1), pool});
        return pool;
    }

    // Pool "Media" of /vol/A then /vol/B.
    void* AddMedia(unsigned status)
    {
        // The two members get different colours and names, so each one's properties can be told
        // apart.
        void* pool = AddPoolOf("Media", status, {"/vol/A", "/vol/B"});
        FakeMemberProperties a;
        a.colour = "00AA11";
        a.suggestedName = "A";
        fake->SetMemberProperties(fake->Member(pool, 0), a);
        FakeMemberProperties b;
        b.colour = "2233FF";
        b.suggestedName = "B";
        fake->SetMemberProperties(fake->Member(pool, 1), b);
        return pool;
    }

    // Null opens a new pool under the name "Pool"; otherwise the name comes from the settings read
    // from the service. The location is derived from that name in both cases. A failed assertion
    // in here leaves this helper but not the test that called it.
    void Open(void* pool)
    {
        edited = static_cast<VP_POOL_HANDLE>(pool);
        state = std::make_unique<PoolEditState>(edited);
        ASSERT_TRUE(state->InitialSettings.Valid);
        state->SyncSelectedVolumesWithPool();
        host.name = pool == nullptr ? wxString("Pool") : state->InitialSettings.Name;
        host.location = VP::OSXConstructPoolMountLocationFromPoolName(host.name);
    }

    // The poolable volume at `path` appended, as the Add Volumes dialog does.
    void Add(const std::string& path)
    {
        VolumeList volumes;
        // The list is fetched afresh at each call, so a volume must be known to the service before
        // it can be added.
        ASSERT_TRUE(GetPoolableVolumesToList(volumes));
        const auto v = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const VolumeInfoAndProps& e) { return e.SystemName == path; });
        ASSERT_NE(v, volumes.end());
        // The colour is chosen before the volume joins the selection, so the choice is made
        // against the other volumes alone. The entry is then copied, as the fetched list ends with
        // this function.
        v->Colour = GetUnusedDefaultColour(state->SelectedVolumes);
        state->SelectedVolumes.push_back(*v);
        // Priorities follow the position in the selection and are stale after an append until this
        // call.
        state->UpdateVolumePrioritiesInSelectedList();
        state->InitializeNewVolumesSettings();
    }
    void Remove(const std::string& path)
    {
        auto& list = state->SelectedVolumes;
        // A path that is not selected leaves the list as it was. The priorities are renumbered
        // either way, closing the gap a removed volume leaves.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const VolumeInfoAndProps& e) { return e.SystemName == path; }),
                   list.end());
        state->UpdateVolumePrioritiesInSelectedList();
    }

    ApplyOutcome Ok()
    {
        // Clearing the trace first makes Writes cover this OK alone. Each OK gets its own
        // PoolApply, so what carries over to the next one is in state, host and edited.
        fake->ClearTrace();
        PoolApply apply(*state, host, edited, creating);
        return apply.Apply();
    }

    // The changing calls since the last OK, members named by their mount point.
    std::vector<std::string> Writes() const
    {
        std::vector<std::string> out;
        for (const auto& [op, handle] : fake->Trace()) {
            if (!Changes(op))
                continue;
            // The path is looked up now, not when the call was traced. A handle that is null or
            // has no mount point leaves the bare operation, as in "CreatePool" beside
            // "SetMemberColour /vol/A".
            const std::string path = handle != nullptr ? fake->MemberMountPoint(handle) : "";
            out.push_back(path.empty() ? op : op + " " + path);
        }
        return out;
    }
    std::vector<std::string> MemberPaths(void* pool) const
    {
        std::vector<std::string> out;
        for (void* m : fake->Members(pool))
            out.push_back(fake->MemberMountPoint(m));
        return out;
    }

    std::unique_ptr<FakeService> fake;
    TableHost host;
    std::unique_ptr<PoolEditState> state;
    VP_POOL_HANDLE edited = nullptr;
    bool creating = false;
};

// The calls expected for one member in their order, in the form that Writes gives them.
std::vector<std::string> MemberWrites(const std::string& path, bool suggestedName = true)
{
    std::vector<std::string> out;
    for (const char* op : {"SetMemberPriority", "SetMemberSoftLimit", "SetMemberOptimizationLimit",
                           "SetMemberAffinity", "SetMemberColour", "SetMemberSuggestedPath"})
        out.push_back(std::string(op) + " " + path);
    if (suggestedName)
        out.push_back("SetMemberSuggestedName " + path);
    return out;
}

// Keeps the order of the parts, so an expected trace can be put together from single calls and
// whole groups.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Compared in sequence, so the order of these entries matters as much as their names.
const std::vector<std::string> kPoolWrites = {"SetPoolName",
                                              "SetPoolStrategy",
                                              "SetPoolSecondaryStrategy",
                                              "SetPoolAmbiguityResolution",
                                              "SetPoolMountPointForCurrentMachine",
                                              "SetPoolAutomountPreferenceForCurrentMachine"};

// Both volumes are registered without a pool, so nothing has to be taken from elsewhere and no
// question is expected.
TEST_F(PoolApplyTest, ANewPoolIsCreatedWithItsPropertiesAndMembersInOrder)
{
    fake->AddVolume({"/vol/A", "A"});
    fake->AddVolume({"/vol/B", "B"});
    creating = true;
    Open(nullptr);
    Add("/vol/A");
    Add("/vol/B");

    ASSERT_EQ(Ok(), ApplyOutcome::Applied);
    EXPECT_TRUE(host.asked.empty());
    EXPECT_TRUE(host.boxes.empty());
    // The whole trace is compared: 1 creation, 6 pool writes, 8 calls for each of the two volumes
    // and 4 closing calls, 27 in all. The near-line targets come after both volumes are in the
    // pool, and the info updates after both targets.
    EXPECT_EQ(Writes(), Join({{"CreatePool"},
                              kPoolWrites,
                              {"AddVolumeToPool"},
                              MemberWrites("/vol/A"),
                              {"AddVolumeToPool"},
                              MemberWrites("/vol/B"),
                              {"SetMemberNearLineTarget /vol/A", "SetMemberNearLineTarget /vol/B",
                               "UpdatePoolInfoForMember /vol/A", "UpdatePoolInfoForMember /vol/B"}}));
    // The handle was null before the OK, so Apply has to hand the created pool back through
    // edited.
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(fake->PoolName(edited), "Pool");
    EXPECT_EQ(fake->PoolStrategies(edited), (std::pair<unsigned, unsigned>{1, 0}));
    EXPECT_EQ(fake->PreferredMountPoint(edited), root_.join("Volumes/Pool"));
    EXPECT_EQ(fake->Automount(edited), 0);
    const auto members = fake->Members(edited);
    ASSERT_EQ(MemberPaths(edited), (std::vector<std::string>{"/vol/A", "/vol/B"}));
    EXPECT_EQ(fake->MemberPriority(members[0]), 1u);
    EXPECT_EQ(fake->MemberPriority(members[1]), 2u);
    // Add chose the second colour with the first volume already selected, so the two must differ
    // in the service too.
    EXPECT_NE(fake->MemberProperties(members[0]).colour, fake->MemberProperties(members[1]).colour);
}

// Which questions an edit asks, what it writes and whether the pool is dismounted.
TEST_F(PoolApplyTest, EditsAskTheQuestionsTheChangeCallsFor)
{
    struct Case {
        const char* what;
        unsigned status;
        std::function<void(PoolApplyTest&)> edit;
        std::vector<std::string> asked;
        bool dismounted;
        std::vector<std::string> members;
        long shown;  // removed volumes shown again
        long hidden; // added volumes hidden in the mounted pool
    };
    const Case cases[] = {
        {"reorder and recolour, not mounted",
         2,
         [](PoolApplyTest& t) {
             // The selection becomes B, A, yet the paths expected from the service stay A, B: a
             // reorder writes priorities and does not take members out and add them again.
             std::swap(t.state->SelectedVolumes[0], t.state->SelectedVolumes[1]);
             t.state->SelectedVolumes[0].Colour = *wxBLACK;
             t.state->UpdateVolumePrioritiesInSelectedList();
         },
         {"T1"},
         false,
         {"/vol/A", "/vol/B"},
         0,
         0},
        {"colours only",
         1,
         [](PoolApplyTest& t) { t.state->SelectedVolumes[1].Colour = *wxBLACK; },
         {},
         false,
         {"/vol/A", "/vol/B"},
         0,
         0},
        {"mounted, every member removed",
         1,
         [](PoolApplyTest& t) {
             // Emptying a mounted pool asks T2 in place of T1, and both volumes must be shown
             // again.
             t.Remove("/vol/A");
             t.Remove("/vol/B");
         },
         {"T2"},
         true,
         {},
         2,
         0},
        {"not mounted, every member removed",
         2,
         [](PoolApplyTest& t) {
             // The same edit on a pool that is not mounted asks T1; there is nothing to dismount
             // and no volume to show.
             t.Remove("/vol/A");
             t.Remove("/vol/B");
         },
         {"T1"},
         false,
         {},
         0,
         0},
        {"mounted, one removed and one added",
         1,
         [](PoolApplyTest& t) {
             // The selection goes from A, B to B, C. The pool stays mounted, so A is shown once
             // and C is hidden once.
             t.Remove("/vol/A");
             t.Add("/vol/C");
         },
         {"T1"},
         false,
         {"/vol/B", "/vol/C"},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own Media pool, removed again at the end of the loop body, so no
        // case meets the pool of the one before.
        void* pool = AddMedia(c.status);
        Open(pool);
        c.edit(*this);
        host.asked.clear();
        host.unmounted.clear();
        // One Yes for each expected question. An extra question finds no answer and fails in
        // Confirm; a missing one shows up in the comparison of asked.
        host.answers.assign(c.asked.size(), true);
        ASSERT_EQ(Ok(), ApplyOutcome::Applied);
        EXPECT_EQ(host.asked, c.asked);
        EXPECT_EQ(host.unmounted, c.dismounted ? std::vector<void*>{pool} : std::vector<void*>{});
        EXPECT_EQ(MemberPaths(pool), c.members);
        // A mounted pool's file system hears of the change; removed volumes are shown again.
        const auto writes = Writes();
        // The emptied mounted pool is also expected to give 1, since the host records the dismount
        // without changing the status in the service.
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "UpdatePoolPropertiesInDriver"),
                  c.status == 1 ? 1 : 0);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "ShowVolume"), c.shown);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "HideVolume /vol/C"), c.hidden);
        ASSERT_TRUE(fake->HasPool(pool));
        // The pool is set to the status of the unmounted cases before it is removed. The removal
        // takes the address of a handle, so it is given a copy.
        fake->SetPoolStatus(pool, 2);
        void* removed = pool;
        ASSERT_TRUE(VP::svc_RemovePool(&removed, nullptr));
    }
}

TEST_F(PoolApplyTest, ARefusedQuestionStopsBeforeAnythingIsWritten)
{
    void* pool = AddMedia(2);
    Open(pool);
    Remove("/vol/A");
    host.answers = {false};
    EXPECT_EQ(Ok(), ApplyOutcome::Stopped);
    EXPECT_EQ(host.asked, std::vector<std::string>{"T1"});
    // The trace and the member list are both checked, so neither an attempted write nor a changed
    // pool can pass.
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(MemberPaths(pool), (std::vector<std::string>{"/vol/A", "/vol/B"}));
}

TEST_F(PoolApplyTest, AMountedRenameAsksT3AndNoKeepsTheOldLocationForTheNextOk)
{
    void* pool = AddMedia(1);
    Open(pool);
    const wxString old = host.location;
    host.name = "Films";
    host.location = VP::OSXConstructPoolMountLocationFromPoolName("Films");
    host.answers = {false};
    EXPECT_EQ(Ok(), ApplyOutcome::Stopped);
    EXPECT_EQ(host.asked, std::vector<std::string>{"T3"});
    EXPECT_EQ(host.location, old);
    EXPECT_TRUE(Writes().empty());

    // The location is the old one again, so just the name differs and T3 has no cause. The answers
    // are used up and asked is not cleared: a second question would fail in Confirm and raise the
    // count above 1.
    ASSERT_EQ(Ok(), ApplyOutcome::Applied);
    EXPECT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(fake->PoolName(pool), "Films");
    EXPECT_EQ(fake->PreferredMountPoint(pool), old.ToStdString());
}

// A volume of a busy pool refuses the OK; the first busy one decides.
TEST_F(PoolApplyTest, ABusySupplyingPoolRefusesTheOk)
{
    void* optimized = AddPoolOf("Opt", 2, {"/vol/T", "/vol/A"});
    void* releasing = AddPoolOf("Rel", 2, {"/vol/U", "/vol/B"});
    fake->SetPoolBusy(optimized, 1);
    fake->SetPoolBusy(releasing, 2);
    // Both busy volumes are added in each round, in opposite order. With /vol/T first the box is
    // T4, although the pool of /vol/U is busy as well; with /vol/U first it is T5.
    for (const auto& [first, second, box] :
         {std::tuple{"/vol/T", "/vol/U", "T4"}, std::tuple{"/vol/U", "/vol/T", "T5"}}) {
        creating = true;
        Open(nullptr);
        Add(first);
        Add(second);
        host.boxes.clear();
        EXPECT_EQ(Ok(), ApplyOutcome::Stopped);
        EXPECT_EQ(host.boxes, std::vector<std::string>{std::string("Error Applying Changes: ") + box});
        EXPECT_TRUE(Writes().empty());
    }
    // Without the busy pools' volumes the OK proceeds.
    Remove("/vol/T");
    // The selection of the last round is still open, so taking both volumes out leaves a new pool
    // with /vol/C alone.
    Remove("/vol/U");
    Add("/vol/C");
    EXPECT_EQ(Ok(), ApplyOutcome::Applied);
}

TEST_F(PoolApplyTest, ValidationRefusesNamesAndLocationsWithTheirReasons)
{
    AddPoolOf("Other", 2, {});
    const std::string slash =
        "The pool name cannot contain any forward slashes.\nPlease choose another name for the pool.";
    const std::string location =
        "Specified mount point is incorrect, only mount points in the /Volumes directory "
        "are supported.\nValid examples is /Volumes/MyPoolMountPoint.";
    // "other" passes beside the existing "Other", so names are compared with case. "..x" passes
    // while "." and ".." are refused, so leading dots alone do no harm. Of the refusals here, the
    // duplicate name alone moves the focus.
    const struct {
        const char* name;
        std::string reason; // empty: passes
        bool focused;
    } cases[] = {
        {"Other", "Specified pool name Other is used by another pool.\nPlease specify another name.", true},
        {"other", "", false},
        {"a/b", slash, false},
        {".", location, false},
        {"..", location, false},
        {"..x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        creating = true;
        Open(nullptr);
        host.nameFocused = false;
        host.name = wxString::FromUTF8(c.name);
        host.location = VP::OSXConstructPoolMountLocationFromPoolName(host.name);
        bool valid = true;
        wxString reason;
        PoolApply apply(*state, host, edited, true);
        // The return value says that the check could be carried out, and it is true for refused
        // settings too. The verdict itself comes back in valid and reason.
        ASSERT_TRUE(apply.ValidatePoolSettings(valid, reason));
        EXPECT_EQ(valid, c.reason.empty());
        EXPECT_EQ(reason.ToStdString(), c.reason);
        EXPECT_EQ(host.nameFocused, c.focused);
    }
    // The refusal is shown and nothing is written.
    host.name = ".";
    host.location = VP::OSXConstructPoolMountLocationFromPoolName(".");
    host.boxes.clear();
    EXPECT_EQ(Ok(), ApplyOutcome::Stopped);
    EXPECT_EQ(host.boxes, std::vector<std::string>{"Invalid Pool Settings: " + location});
    EXPECT_TRUE(Writes().empty());
}

// A name that shows nothing is refused as empty, before the location it
// gives ("/Volumes/" and nothing) is looked at and before anything changes:
// no pool made and removed again, no pool dismounted, no second box.
TEST_F(PoolApplyTest, AnEmptyOrBlankNameIsRefusedBeforeAnythingChanges)
{
    void* other = AddPoolOf("Other", 1, {"/vol/D"});
    void* media = AddMedia(2);
    // Each name is tried on a new pool and on an existing one. The last name contains no ASCII
    // space, so a check that strips ASCII blanks alone would let it through.
    for (void* pool : {static_cast<void*>(nullptr), media})
        for (const char* name : {"", "   ", "\xE3\x80\x80\xC2\xA0"}) {
            SCOPED_TRACE(std::string(pool == nullptr ? "new pool, name \"" : "Media, name \"") + name + "\"");
            creating = pool == nullptr;
            Open(pool);
            Add("/vol/C");
            // A mounted pool waits to be dismounted, so an OK that got past the name check too
            // early would leave its handle in host.unmounted.
            state->PoolsToUnmount.insert(static_cast<VP_POOL_HANDLE>(other));
            host.name = wxString::FromUTF8(name);
            host.location = VP::OSXConstructPoolMountLocationFromPoolName(host.name);
            host.boxes.clear();
            host.unmounted.clear();
            host.nameFocused = false;
            EXPECT_EQ(Ok(), ApplyOutcome::Stopped);
            EXPECT_EQ(host.boxes, std::vector<std::string>{"Error: You must enter a pool name."});
            EXPECT_TRUE(host.nameFocused);
            EXPECT_TRUE(Writes().empty());
            EXPECT_TRUE(host.unmounted.empty());
            // For the new pool this means the handle is still null; for Media it is unchanged.
            EXPECT_EQ(edited, pool);
        }
}

// A failure at each service step: its report, and a half-created pool removed.
TEST_F(PoolApplyTest, AFailureAtEachStepIsReportedWithItsText)
{
    struct Case {
        const char* op;
        unsigned code; // 0: not found
        const char* text;
    };
    // An entry without a text expects the general message of the mode, "Error creating pool" or
    // "Error editing pool". The C in the specific texts is the name of the volume at /vol/C, which
    // each run adds.
    const Case cases[] = {
        {"GetPoolName", 0, nullptr}, // validation reading another pool's name
        {"CreatePool", 0, nullptr},
        {"SetPoolName", 0, nullptr},
        {"SetPoolStrategy", 0, nullptr},
        {"SetPoolSecondaryStrategy", 0, nullptr},
        {"SetPoolAmbiguityResolution", 0, nullptr},
        {"SetPoolMountPointForCurrentMachine", 0, nullptr},
        {"RemoveMemberFromPool", 0, nullptr},
        {"AddVolumeToPool", 0, nullptr},
        {"AddVolumeToPool", 0x80000000u | kCodeInsufficientSpace,
         "One or more pool members have insufficient space and cannot be added to the pool."},
        {"AddVolumeToPool", 0x80000000u | kCodeNetworkUnavailable,
         "Unable to add C to the pool. The network volume is currently unavailable."},
        {"AddVolumeToPool", 0x80000000u | kCodeCannotWrite,
         "Unable to add C to the pool. Talvek cannot write to the volume."},
        {"SetMemberPriority", 0, nullptr},
        {"SetMemberSoftLimit", 0, nullptr},
        {"SetMemberOptimizationLimit", 0, nullptr},
        {"SetMemberAffinity", 0, nullptr},
        {"SetMemberColour", 0, nullptr},
        {"SetMemberSuggestedPath", 0, nullptr},
        {"SetMemberSuggestedName", 0, nullptr},
        {"SetMemberNearLineTarget", 0, nullptr},
        {"UpdatePoolInfoForMember", 0, nullptr},
        {"UpdatePoolInfoForMember", 0x80000000u | kCodeNetworkUnavailable,
         "Unable to update settings for C. The network volume is currently unavailable."},
        {"GetPoolStats", 0, nullptr},
    };
    // The table has 23 entries and each mode skips one, which gives 44 runs. Each run restarts the
    // service, so no failure or half-applied change reaches the next.
    for (bool newPool : {false, true}) {
        for (const Case& c : cases) {
            // A new pool has no members in the service yet, so there is no removal that could
            // fail.
            if (newPool && std::string(c.op) == "RemoveMemberFromPool")
                continue;
            if (!newPool && std::string(c.op) == "CreatePool")
                continue;
            SCOPED_TRACE(std::string(c.op) + (newPool ? " (new pool)" : " (edit)"));
            Restart();
            void* pool = newPool ? nullptr : AddMedia(1);
            // Gives validation another pool whose name it has to read; without one, a new pool's
            // GetPoolName entry would have no such name to fail on.
            AddPoolOf("Spare", 2, {});
            creating = newPool;
            Open(pool);
            if (!newPool)
                Remove("/vol/B");
            Add("/vol/C");
            // Replaces whatever is left from the run before, as Restart does not touch the host.
            host.answers = {true};
            host.boxes.clear();
            fake->ClearTrace();
            // Set after Open and Add, so the failure strikes inside Apply and not while the
            // selection is being built.
            fake->Fail(c.op);
            if (c.code != 0)
                fake->SetFailureCode(c.op, c.code);
            PoolApply apply(*state, host, edited, creating);
            EXPECT_EQ(apply.Apply(), ApplyOutcome::Failed);
            ASSERT_FALSE(host.boxes.empty());
            const std::string fallback = newPool ? "Error creating pool" : "Error editing pool";
            EXPECT_EQ(host.boxes.back(),
                      "Error Configuring Pool: " + std::string(c.text ? c.text : fallback));
            if (newPool) {
                // Null either because no pool was made or because the half-created one was
                // removed; a handle left here would name a pool that no longer exists.
                EXPECT_EQ(edited, nullptr);
                const auto trace = fake->Trace();
                // GetPoolName fails during validation and CreatePool makes nothing, so those two
                // leave no pool to remove. The other steps fail with the pool in existence and
                // need exactly one RemovePool.
                const bool created = std::string(c.op) != "CreatePool" && std::string(c.op) != "GetPoolName";
                EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                        [](const auto& t) { return t.first == "RemovePool"; }),
                          created ? 1 : 0);
            }
        }
    }
}

// The taken volume's former pool, with its properties there.
class TakenVolumeTest : public PoolApplyTest {
  protected:
    void SetUp() override
    {
        // The base has to run first, since it creates the service that the pool is added to.
        PoolApplyTest::SetUp();
        other = AddPoolOf("Other", 2, {"/vol/U", "/vol/T"});
        FakeMemberProperties t;
        t.colour = "ABCDEF";
        // The name differs from the volume's own name "T", so a name made up anew when the volume
        // is put back would not pass for the saved one.
        t.suggestedName = "Tee";
        t.suggestedPath = "/vol/T";
        t.affinity = "mp3";
        t.softLimit = 70;
        t.optimizationLimit = 60;
        fake->SetMemberProperties(fake->Member(other, 1), t);
    }
    void ExpectBackInOther()
    {
        // Index 1 below is valid because this assertion has already required two members. /vol/T
        // must be second again, with priority 2, and not just present.
        ASSERT_EQ(MemberPaths(other), (std::vector<std::string>{"/vol/U", "/vol/T"}));
        void* back = fake->Members(other)[1];
        EXPECT_EQ(fake->MemberPriority(back), 2u);
        const FakeMemberProperties p = fake->MemberProperties(back);
        EXPECT_EQ(p.colour, "ABCDEF");
        EXPECT_EQ(p.suggestedName, "Tee");
        EXPECT_EQ(p.suggestedPath, "/vol/T");
        EXPECT_EQ(p.affinity, "mp3");
        EXPECT_EQ(p.softLimit, 70u);
        EXPECT_EQ(p.optimizationLimit, 60u);
    }
    void* other = nullptr;
};

TEST_F(TakenVolumeTest, ATakenVolumeWhoseAddFailsGoesBackToItsFormerPool)
{
    void* pool = AddMedia(2);
    Open(pool);
    Add("/vol/T");
    host.answers = {true};
    // The failure is tied to the edited pool, so adding the volume back to Other can still
    // succeed.
    fake->Fail("AddVolumeToPool", pool);
    EXPECT_EQ(Ok(), ApplyOutcome::Failed);
    ExpectBackInOther();
    EXPECT_EQ(MemberPaths(pool), (std::vector<std::string>{"/vol/A", "/vol/B"}));
}

TEST_F(TakenVolumeTest, ATakenVolumeGoesBackWhenTheNewPoolIsRemoved)
{
    creating = true;
    Open(nullptr);
    Add("/vol/T");
    // This step runs after the volumes are added, so /vol/T has already left Other when the
    // failure comes. Removing the new pool must therefore be followed by putting the volume back.
    fake->Fail("SetMemberNearLineTarget");
    EXPECT_EQ(Ok(), ApplyOutcome::Failed);
    EXPECT_EQ(edited, nullptr);
    ExpectBackInOther();
    // The next OK takes it again, into another new pool.
    fake->ClearFailures();
    // The selection still holds /vol/T and creating is still true, so this OK makes a pool from
    // the start.
    ASSERT_EQ(Ok(), ApplyOutcome::Applied);
    EXPECT_EQ(MemberPaths(edited), std::vector<std::string>{"/vol/T"});
    EXPECT_EQ(MemberPaths(other), std::vector<std::string>{"/vol/U"});
}

TEST_F(TakenVolumeTest, TakingAVolumeMovesItAndShowsItWhenItsPoolIsMounted)
{
    fake->SetPoolStatus(other, 1);
    creating = true;
    Open(nullptr);
    Add("/vol/T");
    ASSERT_EQ(Ok(), ApplyOutcome::Applied);
    EXPECT_EQ(MemberPaths(other), std::vector<std::string>{"/vol/U"});
    EXPECT_EQ(MemberPaths(edited), std::vector<std::string>{"/vol/T"});
    // Other is the pool that loses a volume, and it is expected in the analysis exactly once.
    EXPECT_EQ(host.analysed, std::vector<void*>{other});
    const auto writes = Writes();
    // Other is mounted, so the volume that left it must be shown again and its file system told of
    // the change.
    EXPECT_NE(std::find(writes.begin(), writes.end(), "ShowVolume"), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), "UpdatePoolPropertiesInDriver"), writes.end());
}

// After a failed OK that removed a member, the next OK passes over it.
TEST_F(PoolApplyTest, ASecondOkAfterAPartialFailureSucceeds)
{
    void* pool = AddMedia(2);
    Open(pool);
    Remove("/vol/B");
    Add("/vol/C");
    // One Yes is ready for each of the two OKs; the test does not check how many are used.
    host.answers = {true, true};
    fake->Fail("SetMemberColour");
    EXPECT_EQ(Ok(), ApplyOutcome::Failed);
    // /vol/B is already gone from the service at this point, while /vol/C is not a member. The
    // next OK starts from this half-way state, not from A and B.
    EXPECT_EQ(MemberPaths(pool), std::vector<std::string>{"/vol/A"});

    fake->ClearFailures();
    ASSERT_EQ(Ok(), ApplyOutcome::Applied);
    EXPECT_EQ(MemberPaths(pool), (std::vector<std::string>{"/vol/A", "/vol/C"}));
    const auto writes = Writes();
    // The selection is still compared with a pool that once held /vol/B, so a second attempt to
    // remove it would show up here.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "RemoveMemberFromPool"), 0);
}

} // namespace
} // namespace VP_UI::testing
