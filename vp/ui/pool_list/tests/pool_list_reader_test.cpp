// The pool list's member rows as the reader takes them from the fake
// service: ascending priority with ties in the service's order, an empty
// pool, and a member walk that fails, logged in the list's own words.
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "private/pool_list_reader.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

class PoolListReader : public GuiTest {
  protected:
    // A pool of online members named m0, m1, ... in the service's order.
    void* MakePool(const std::vector<unsigned>& priorities)
    {
        FakePool pool{"p" + std::to_string(++pools_), "/Volumes/p", 1, {}};
        for (unsigned priority : priorities)
            pool.members.push_back(FakeMember{"/V/m", 1, priority});
        void* handle = fake_.AddPool(pool);
        for (std::size_t k = 0; k < priorities.size(); ++k)
            fake_.SetMemberNames(fake_.Member(handle, k), "m" + std::to_string(k), "");
        return handle;
    }

    FakeService fake_;
    int pools_ = 0;
};

TEST_F(PoolListReader, MembersByPriorityOrTheFailureInTheListsWords)
{
    ASSERT_TRUE(fake_.Started());
    struct Case {
        const char* what;
        std::vector<unsigned> priorities;
        const char* failing;                          // the operation that fails, or none
        std::optional<std::size_t> failingMember;     // none: the pool
        std::optional<std::vector<std::string>> rows; // none: the read fails
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"ties keep the service's order", {3, 1, 3, 1, 0}, nullptr, {}, {{"m4", "m1", "m3", "m0", "m2"}}, ""},
        {"an empty pool", {}, nullptr, {}, std::vector<std::string>{}, ""},
        {"a priority that cannot be read",
         {1, 2},
         "GetMemberPriority",
         1,
         {},
         "Unable to get the priority of volume "},
        {"a walk that fails",
         {1, 2},
         "GetMemberFromPool",
         {},
         {},
         "Unable to iterate through the volumes in pool "},
    };
    LogCapture log(root_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = log.text().size();
        void* pool = MakePool(c.priorities);
        if (c.failing != nullptr)
            fake_.Fail(c.failing, c.failingMember ? fake_.Member(pool, *c.failingMember) : pool);
        std::vector<PoolListRow> rows;
        bool warning = false;
        const bool read = ReadMemberRows(pool, rows, warning);
        ASSERT_EQ(read, c.rows.has_value());
        std::vector<std::string> names;
        for (const PoolListRow& row : rows)
            names.push_back(row.texts[0].utf8_string());
        // A failed walk adds no row at all.
        EXPECT_EQ(names, c.rows.value_or(std::vector<std::string>{}));
        EXPECT_FALSE(warning);
        const std::string logged = log.text().substr(before);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        // The member dialogs' text is theirs alone.
        EXPECT_EQ(logged.find("explored pool"), std::string::npos) << logged;
        fake_.ClearFailures();
    }
}

} // namespace
} // namespace VP_UI::testing
