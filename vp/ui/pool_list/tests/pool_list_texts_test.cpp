// The pool list's texts, widths and tree without a window on screen: the
// column texts, sorting, the animation, the widths from an injected
// measure, and what the tree tells its view when new rows come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counting_notifier.h"
#include "vplib/vp_text_forms.h"
#include "vpui/pool_list/pool_list_model.h"
#include "vpui/pool_list/pool_list_texts.h"

namespace VP_UI {
namespace {

TEST(PoolListTexts, SizeColumns)
{
    EXPECT_EQ(SizeColumnTexts(0, 0), (std::array<wxString, 3>{"N/A", "N/A", "N/A"}));
    EXPECT_EQ(SizeColumnTexts(0, 5), (std::array<wxString, 3>{"N/A", "N/A", "N/A"}));
    const auto texts = SizeColumnTexts(1000, 425);
    EXPECT_EQ(texts[0], VP::GetSpecConformantHumanReadableSize(1000));
    EXPECT_EQ(texts[1], "42.5 %");
    EXPECT_EQ(texts[2], VP::GetSpecConformantHumanReadableSize(575));
    // More used than the total: no free space, not a wrapped count.
    EXPECT_EQ(SizeColumnTexts(1000, 1500)[2], VP::GetSpecConformantHumanReadableSize(0));
}

TEST(PoolListTexts, StatusTexts)
{
    struct Case {
        unsigned mount, busy;
        bool known;
        const char* text;
    };
    for (const Case& c :
         {Case{1, 0, true, "Mounted"}, Case{1, 1, false, "Mounted"},
          Case{1, 1, true, "Optimization in progress"}, Case{1, 2, true, "Release in progress"},
          Case{2, 1, true, "Not mounted"}, Case{0, 0, true, "Undetermined"}})
        EXPECT_EQ(PoolStatusText(c.mount, c.busy, c.known), c.text) << c.mount << " " << c.busy;
    const char* members[] = {"Unexpected", "Online", "Missing", "Error", "Access denied", "Unexpected"};
    for (unsigned status = 0; status < 6; ++status) {
        bool known = false;
        EXPECT_EQ(MemberStatusText(status, &known), members[status]);
        EXPECT_EQ(known, status >= 1 && status <= 4);
    }
    EXPECT_EQ(PoolNameText("Media", 1), "Media");
    EXPECT_EQ(PoolNameText("Media", 2), "Media - Ambiguities found");
    EXPECT_EQ(PoolNameText("Media", 3), "Media - Error checking ambiguities");
    EXPECT_EQ(PoolNameText("Media", 4), "Media");
}

TEST(PoolListTexts, AnimationCountsOneTwoThreeNone)
{
    wxString text = "P";
    std::vector<std::string> steps;
    for (int k = 0; k < 5; ++k) {
        text = AnimationText("P", text);
        steps.push_back(text.ToStdString());
    }
    const std::string base = "P - Checking for ambiguities";
    EXPECT_EQ(steps, (std::vector<std::string>{base + ".", base + "..", base + "...", base, base + "."}));
}

TEST(PoolListTexts, SortedPlaceIsCaseInsensitiveAndNewBeforeEqual)
{
    std::vector<wxString> rows;
    for (const char* name : {"beta", "Alpha", "alpha"})
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(SortedPlace(rows, name)), name);
    EXPECT_EQ(rows, (std::vector<wxString>{"alpha", "Alpha", "beta"}));
    // The suffix is part of the row's text.
    EXPECT_EQ(SortedPlace({"Media - Ambiguities found"}, "Media"), 0u);
    EXPECT_EQ(SortedPlace({"Media - Ambiguities found"}, "Media2"), 1u);
}

TEST(PoolListTexts, ColumnWidths)
{
    const auto measure = [](const wxString& text) { return static_cast<int>(text.length()) * 7; };
    // Room for everything: the name column takes what is left.
    const int status = 24 * 7 + 18;
    const int size = 10 * 7 + 18;
    auto wide = PoolListColumnWidths(800, measure);
    EXPECT_EQ(wide, (std::array<int, 5>{800 - status - 3 * size, size, size, size, status - 6}));
    // A narrow list shrinks status and size columns in steps of 6.
    auto narrow = PoolListColumnWidths(300, measure);
    EXPECT_LE(narrow[1] + narrow[1] * 2 + narrow[4] + 6 + 12, 300);
    EXPECT_EQ(narrow[0] + narrow[1] * 3 + narrow[4], 300 - 6);
    // Below 36 counts as 36; no width drops to 0 or below, which the view
    // would read as "automatic".
    const auto tiny = PoolListColumnWidths(10, measure);
    EXPECT_EQ(tiny, PoolListColumnWidths(36, measure));
    for (int width : tiny)
        EXPECT_GE(width, 1);
}

void* H(std::uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

PoolListRow Pool(std::uintptr_t handle, const char* name, std::vector<std::uintptr_t> members)
{
    PoolListRow pool;
    pool.handle = H(handle);
    pool.texts[0] = name;
    for (std::uintptr_t m : members) {
        PoolListRow member;
        member.handle = H(m);
        member.kind = PoolListKind::Member;
        member.texts[0] = wxString::Format("m%u", static_cast<unsigned>(m));
        pool.members.push_back(member);
    }
    return pool;
}

class PoolListTree : public ::testing::Test {
  protected:
    void SetUp() override { model->AddNotifier(new testing::CountingNotifier(counts)); }
    // Notifications since the last call: added, deleted, changed, cleared.
    std::array<long, 4> Take()
    {
        std::array<long, 4> seen{counts.added, counts.deleted, counts.changed, counts.cleared};
        counts = {};
        return seen;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < model->PoolCount(); ++k) {
            texts.push_back(model->Text(model->PoolAt(k), 0).ToStdString());
            for (const auto& member : model->Members(model->PoolAt(k)))
                texts.push_back(" " + model->Text(member, 0).ToStdString());
        }
        return texts;
    }

    wxObjectDataPtr<PoolListModel> model{new PoolListModel};
    testing::NotificationCounts counts;
};

TEST_F(PoolListTree, TellsTheViewOnlyWhatChanged)
{
    std::vector<PoolListRow> rows{Pool(1, "A", {11, 12}), Pool(2, "B", {21})};
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{5, 0, 0, 0}));
    const wxDataViewItem a = model->PoolAt(0);
    const wxDataViewItem a1 = model->Members(a)[0];

    model->Update(rows); // nothing changed
    EXPECT_EQ(Take(), (std::array<long, 4>{0, 0, 0, 0}));

    rows[0].members[1].texts[4] = "Missing"; // one member's status
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{0, 0, 1, 0}));
    rows[0].members[1].warning = rows[0].warning = true; // and its pool turns red
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{0, 0, 2, 0}));

    // A pool comes between, a member goes: the rows that stay are the same rows.
    rows.insert(rows.begin() + 1, Pool(3, "AB", {31}));
    rows[0].members.erase(rows[0].members.begin() + 1);
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{2, 1, 0, 0}));
    EXPECT_EQ(model->PoolAt(0), a);
    EXPECT_EQ(model->Members(a)[0], a1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"A", " m11", "AB", " m31", "B", " m21"}));

    // A member comes first; then the two change places: the one that moved is
    // deleted and added again, the other stays.
    rows[0].members.insert(rows[0].members.begin(), Pool(0, "", {14}).members[0]);
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{1, 0, 0, 0}));
    EXPECT_EQ(model->Members(a)[1], a1);
    std::swap(rows[0].members[0], rows[0].members[1]);
    model->Update(rows);
    EXPECT_EQ(Take(), (std::array<long, 4>{1, 1, 0, 0}));
    EXPECT_EQ(model->Members(a)[0], a1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"A", " m11", " m14", "AB", " m31", "B", " m21"}));

    model->Update({});
    EXPECT_EQ(model->PoolCount(), 0u);
}

TEST_F(PoolListTree, ColoursNavigationAndOneRowChanges)
{
    std::vector<PoolListRow> rows{Pool(1, "A", {11, 12, 13})};
    rows[0].members[2].warning = true;
    model->Update(rows);
    Take();
    const wxDataViewItem pool = model->PoolAt(0);
    const auto members = model->Members(pool);
    wxDataViewItemAttr attr;
    ASSERT_TRUE(model->GetAttr(members[2], 0, attr));
    EXPECT_EQ(attr.GetColour(), wxColour(255, 0, 0));
    ASSERT_TRUE(model->GetAttr(members[0], 3, attr));
    EXPECT_EQ(attr.GetColour(), PoolListModel::DefaultColour());
    EXPECT_EQ(model->Sibling(members[0], -1), wxDataViewItem());
    EXPECT_EQ(model->Sibling(members[0], 1), members[1]);
    EXPECT_EQ(model->Sibling(members[2], 1), wxDataViewItem());
    EXPECT_EQ(model->Sibling(pool, 1), wxDataViewItem());
    EXPECT_EQ(model->GetParent(members[1]), pool);
    EXPECT_TRUE(model->IsContainer(pool));
    EXPECT_FALSE(model->IsContainer(members[1]));
    model->SetText(pool, 4, "Mounting");
    model->SetText(pool, 4, "Mounting");
    EXPECT_EQ(Take(), (std::array<long, 4>{0, 0, 1, 0}));
}

} // namespace
} // namespace VP_UI
