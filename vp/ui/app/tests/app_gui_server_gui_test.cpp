// The window application's server in this process, with the main window
// against the real service: the answers before and after the window exists,
// the refusals of bad requests and of callers who are not administrators,
// many requests at once, the refresh after talvekcli's changes and after
// the options that remove pools, and the explorers of removed pools closed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/dialog.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "child_program.h"
#include "loopback.h"
#include "plain_user.h"
#include "platform/paths.h"
#include "private/app_gui_server.h"
#include "qx/qx_le.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

// Runs both ends of the window's RPC link in one process: the server the fixture builds, and
// callers that go through the VP:: client calls or through RawCall on a context of their own. The
// server answers from outside the event loop, so a case checks the answer first and then pumps
// with PumpUntil until the window, row or explorer has changed. requests_ joins the two halves:
// the server is built on it and OpenMainWindow tracks the frame in it. The server has to exist
// before the clients connect, and the windows are destroyed before the connections and the server.
constexpr qx_result kQueued = 0x02050000;
// Differs from kQueued in the top bit alone, 0x82050000 against 0x02050000. The literal is
// unsigned with that bit set, hence the explicit cast.
constexpr qx_result kNoWindow = static_cast<qx_result>(0x82050000u);

// The cases share the suite's service (RealPool's pool "P" is there too).
class GuiServer : public RealPool {
  protected:
    GuiServer() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the server would be started on a half-made fixture.
        if (HasFatalFailure())
            return;
        server_ = std::make_unique<AppGUIServer>(requests_);
        ASSERT_TRUE(server_->IsOk());
        ASSERT_TRUE(qx_succeeded(VP::InitializeGUIConnection(10000)));
        ASSERT_TRUE(qx_succeeded(RpcCreateContext(talvek::testing::net::kLoopback,
                                                  talvek::port_of(talvek::kGuiPort), 2000, &raw_)));
    }
    void TearDown() override
    {
        // Undoes SetUp backwards: the frames tracked in requests_ go while the server and both
        // connections still stand, and the service side is torn down last.
        DestroyTopLevelWindows();
        RpcCloseContext(raw_);
        VP::UninitializeGUIConnection();
        server_.reset();
        RealPool::TearDown();
    }
    MainWindowFrame* OpenMainWindow()
    {
        auto* frame = new MainWindowFrame(MakeApplicationWindowFactory());
        // Tracked before it is shown, so that requests find the window from its first appearance.
        // The frame is a top-level window that DestroyTopLevelWindows removes, so callers must not
        // delete it.
        requests_.Track(frame);
        frame->Show();
        EXPECT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        return frame;
    }
    // A call with `data` as its request; the reply's bytes on success.
    qx_result RawCall(std::uint32_t function, std::vector<std::uint8_t> data,
                      std::vector<std::uint8_t>& reply)
    {
        void* output = nullptr;
        std::uint32_t size = 0;
        void* input = nullptr;
        // An empty request is sent as a null pointer with size 0, not as an allocated block of no
        // bytes.
        if (!data.empty()) {
            qx_rpc_memory_allocate(&input, static_cast<std::uint32_t>(data.size()));
            std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(input));
        }
        qx_result r = qx_rpc_call(raw_, function, nullptr, QX_MESSAGE_PRIORITY_NORMAL, input,
                                  static_cast<std::uint32_t>(data.size()), nullptr, 0, 0, &output, &size,
                                  nullptr, nullptr, 0);
        // The returned result is that of the RPC call itself; the function's own answer lies
        // inside the reply bytes. On failure `reply` keeps what it held before, and the copy has
        // to be made before the output is released below.
        if (qx_succeeded(r) && output != nullptr)
            reply.assign(static_cast<std::uint8_t*>(output), static_cast<std::uint8_t*>(output) + size);
        qx_rpc_memory_deallocate(output);
        return r;
    }

    // Declared before server_, which is constructed from it, so by member order it also outlives
    // the server.
    MainWindowRequests requests_;
    std::unique_ptr<AppGUIServer> server_;
    qx_rpc_parameters* raw_ = nullptr;
};

TEST_F(GuiServer, AnswersByTheWindowAndRefusesBadRequests)
{
    EXPECT_EQ(VP::SendShowUICommand(), kNoWindow) << "no window yet";
    EXPECT_EQ(VP::SendRefreshUICommand(false), kNoWindow);
    // Starts at a value that cannot pass for the answer, so the 0 expected below proves that the
    // call wrote it.
    std::uint32_t pid = 99;
    EXPECT_EQ(VP::GetRunningInstancePID(&pid), kQueued);
    EXPECT_EQ(pid, 0u);

    MainWindowFrame* frame = OpenMainWindow();
    // Minimised first, so that the show command has something visible to undo; a window already on
    // screen would pass without it.
    frame->Iconize(true);
    EXPECT_EQ(VP::SendShowUICommand(), kQueued);
    EXPECT_TRUE(PumpUntil([&] { return !frame->IsIconized() && frame->IsShownOnScreen(); }));
    EXPECT_EQ(VP::SendRefreshUICommand(false), kQueued);

    std::vector<std::uint8_t> reply;
    // A single stray byte is enough for refusal. The window exists by now, so a server that
    // ignored the byte would have succeeded here.
    const qx_result refused = RawCall(VP_GUI_RPC_SHOW_UI, {0x01}, reply);
    EXPECT_TRUE(qx_is_code(refused, QX_CODE_SERVER_MARSHALING)) << std::hex << refused;
    EXPECT_EQ(RawCall(VP_GUI_RPC_GET_PID, {}, reply), qx_success()) << "a new connection is served";
    ASSERT_EQ(reply.size(), 8u);
    // The reply is two little-endian 32-bit values, the answer and then the process id: 00 00 05
    // 02 reads as 0x02050000, followed by four zero bytes.
    EXPECT_EQ(qx_get_le32(reply.data()), static_cast<std::uint32_t>(kQueued));
    EXPECT_EQ(qx_get_le32(reply.data() + 4), 0u);
    EXPECT_TRUE(qx_failed(RawCall(5, {}, reply))) << "an unknown function is not answered";
}

TEST_F(GuiServer, ManyRefreshesAtOnceAndTalvekcliChangesShowInTheList)
{
    MainWindowFrame* frame = OpenMainWindow();
    std::atomic<int> queued{0};
    std::vector<std::thread> callers;
    // The callers run on their own threads while this one pumps the loop, so requests arrive while
    // the window is handling earlier refreshes. A caller adds 1 only for kQueued, so a total of 50
    // means that none was turned away.
    for (int i = 0; i < 50; ++i)
        callers.emplace_back([&] { queued += VP::SendRefreshUICommand(false) == kQueued ? 1 : 0; });
    ASSERT_TRUE(PumpUntil([&] { return queued.load() == 50; }, 30s)) << queued.load();
    for (std::thread& t : callers)
        t.join();

    // The pool is made by another process, and the test sends no refresh of its own afterwards, so
    // the row depends on the one talvekcli sends.
    const auto run = talvek::testing::run_program({TALVEKCLI_PROGRAM, "/create", "Fresh"}, root_.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    void* pool = nullptr;
    ASSERT_TRUE(VP::svc_GetPoolByName("Fresh", pool));
    EXPECT_TRUE(PumpUntil([&] { return frame->Panel().PoolList().GetItemIdForPool(pool).IsOk(); }))
        << "talvekcli's refresh brings the new row";

    // The answer says that the request was taken, not that the window is gone; the closing happens
    // in the pumped loop that follows.
    EXPECT_EQ(VP::SendShutdownUICommand(), kQueued);
    EXPECT_TRUE(PumpUntil([&] { return GetMainWindowFrame() == nullptr; })) << "the window closed";
    EXPECT_EQ(VP::SendShowUICommand(), kNoWindow) << "nothing to show once it is gone";
}

// The options that remove pools, run beside the open window: it is told to
// read its pools again, as after talvekcli's changes.
TEST_F(GuiServer, OptionsThatRemovePoolsRefreshTheWindow)
{
    MainWindowFrame* frame = OpenMainWindow();
    // The order matters: "/uninstall" takes the service's files with it, so no pool could be made
    // for an option placed after it.
    for (const char* option : {"/deleteallpools", "/uninstall"}) {
        SCOPED_TRACE(option);
        const auto made =
            talvek::testing::run_program({TALVEKCLI_PROGRAM, "/create", "Doomed"}, root_.path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        void* pool = nullptr;
        ASSERT_TRUE(VP::svc_GetPoolByName("Doomed", pool));
        // The row has to be seen first; otherwise the empty list expected later could come from a
        // window that never learned of the pool.
        ASSERT_TRUE(PumpUntil([&] { return frame->Panel().PoolList().GetItemIdForPool(pool).IsOk(); }));

        const auto run = talvek::testing::run_program({TALVEKUI_PROGRAM, option}, root_.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // Zero rows, not just one fewer: the suite's pool "P" has to go along with "Doomed".
        EXPECT_TRUE(PumpUntil([&] { return frame->Panel().GetPoolsCountInPoolList() == 0; }))
            << "the removed pool's row went";
    }
    // "/uninstall" removed the service's files: the next case starts a service
    // of its own (the window, which would tell of the stop, goes first).
    DestroyTopLevelWindows();
    service_->Stop();
}

// An explorer whose pool is removed closes, whoever removed it: another
// TalvekUI's /deleteallpools, talvekcli, the main window's Delete, an import
// that replaces it. One whose box is up closes once the box is answered.
TEST_F(GuiServer, AnExplorerWhosePoolIsRemovedCloses)
{
    MainWindowFrame* frame = OpenMainWindow();
    MainWindowPanel& panel = frame->Panel();
    MainWindowPoolList& list = panel.PoolList();
    // Needs at least two words, since the failure message reads words[1]. A failed program is
    // recorded without stopping the removal under way.
    const auto run = [&](std::vector<std::string> words) {
        const auto done = talvek::testing::run_program(words, root_.path());
        EXPECT_EQ(done.status, 0) << words[0] << " " << words[1] << ": " << done.out << done.err;
    };
    // Used by the removals that need the pool dismounted beforehand; the two /deleteallpools
    // entries leave it mounted on purpose.
    const auto dismount = [&] {
        unsigned result = 0;
        ASSERT_TRUE(UnmountWhenFree(pool_, result)) << std::hex << result;
    };
    const std::string exported = root_.join("P.pool");
    // `remove` runs with the explorer open. `before` does nothing unless an entry sets it, and it
    // is skipped for the first entry, so one that needs it cannot stand first.
    struct Removal {
        const char* name;
        std::function<void(PoolExplorerFrame&)> remove;
        std::function<void()> before = [] {}; // before the pool is made
    };
    // The lambdas capture by reference and read pool_ when they are called, so they act on the
    // pool of the current round and not on the one present when the table was built.
    const Removal removals[] = {
        {"TalvekUI /deleteallpools",
         [&](PoolExplorerFrame&) {
             run({TALVEKUI_PROGRAM, "/deleteallpools"});
         }},
        {"talvekcli /delete",
         [&](PoolExplorerFrame&) {
             dismount();
             run({TALVEKCLI_PROGRAM, "/delete", "P"});
         }},
        {"the main window's Delete",
         [&](PoolExplorerFrame&) {
             dismount();
             list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
             // The answer is queued before the event is posted, because the box opens inside the
             // pump below and blocks there until it is answered. No answers left means that the
             // box did appear.
             script_.Then(DialogAnswer::Press("Yes"));
             wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kDelete));
             EXPECT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
         }},
        {"TalvekUI /deleteallpools under the explorer's box",
         [&](PoolExplorerFrame& explorer) {
             bool stayed = false;
             // Runs inside the modal box's own loop: the pool goes and the main list empties while
             // the box is still up. The explorer count is taken at that moment, before EndModal
             // lets OnMove return.
             script_.Then(DialogAnswer::Run([&](wxDialog& box) {
                 run({TALVEKUI_PROGRAM, "/deleteallpools"});
                 EXPECT_TRUE(PumpUntil([&] { return panel.GetPoolsCountInPoolList() == 0; }));
                 stayed = panel.ExplorerCount(pool_) == 1;
                 box.EndModal(wxID_OK);
             }));
             explorer.OnMove(); // nothing is selected: the box says Move To is disabled
             EXPECT_EQ(script_.Last().text, "Move operation is disabled for this item");
             EXPECT_TRUE(stayed) << "closed under its own box's loop";
         }},
        {"an import that replaces it",
         [&](PoolExplorerFrame&) {
             dismount();
             script_.Then(DialogAnswer::Press("Yes"));
             panel.ImportPoolDefinition(VP::PathFromBytes(exported));
             EXPECT_EQ(script_.Last().title, "Warning");
             void* imported = nullptr;
             EXPECT_TRUE(VP::svc_GetPoolByName("P", imported));
             EXPECT_NE(imported, nullptr);
             // The name is the same but the handle is new, which is why an explorer on the old
             // handle has to close.
             EXPECT_NE(imported, pool_);
         },
         // Another pool "P" of no members, the definition that replaces it.
         [&] {
             // Leaves the exported file behind and the name free again, so that MakePoolAgain can
             // create its own "P" next.
             run({TALVEKCLI_PROGRAM, "/create", "P"});
             run({TALVEKCLI_PROGRAM, "/export", "P", exported});
             run({TALVEKCLI_PROGRAM, "/delete", "P"});
         }},
    };
    bool first = true;
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.name);
        // exchange gives true in the first round, which uses the pool from SetUp; later rounds
        // find it removed and have to make another.
        if (!std::exchange(first, false)) {
            removal.before();
            ASSERT_NO_FATAL_FAILURE(MakePoolAgain());
        }
        ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
        panel.RefreshPoolList(); // the pool was made past the window
        ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }));
        list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
        wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kExplore));
        ASSERT_TRUE(PumpUntil([&] { return panel.ExplorerCount(pool_) == 1; }));
        PoolExplorerFrame* explorer = nullptr;
        // The list of top-level windows also holds the main window, so the explorer is picked out
        // by its type.
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* e = dynamic_cast<PoolExplorerFrame*>(window); e != nullptr)
                explorer = e;
        ASSERT_NE(explorer, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return explorer->IsShownOnScreen(); }));

        removal.remove(*explorer);
        mounted_ = false; // gone with the pool
        // Checks the panel's count and the toolkit's list, since either could lag behind the
        // other. The search goes by type because `explorer` may already point to a destroyed
        // window.
        EXPECT_TRUE(PumpUntil([&] {
            return panel.ExplorerCount(pool_) == 0 &&
                   std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                                [](wxWindow* w) { return dynamic_cast<PoolExplorerFrame*>(w) != nullptr; });
        })) << "the explorer of the removed pool is open";
        EXPECT_TRUE(frame->IsShownOnScreen());
    }
}

// The caller check runs when a connection is accepted: nobody's connection is
// closed before it sends anything, root's stays open.
TEST_F(GuiServer, CallersWhoAreNotAdministratorsAreRefused)
{
    const std::uint16_t port = talvek::port_of(talvek::kGuiPort);
    // Gives 1 for closed, 0 for kept and 2 for no connection at all, so a server that is not
    // listening cannot pass for one that refuses.
    auto closedAtOnce = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(talvek::testing::net::kLoopback);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return 2;
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        // A closed connection becomes readable and read gives 0 or an error, while a byte received
        // would count as open. A kept connection stays silent, so poll runs its full five seconds
        // and gives 0.
        const bool closed = ::poll(&p, 1, 5000) == 1 && ::read(fd, &byte, 1) <= 0;
        ::close(fd);
        return closed ? 1 : 0;
    };
    EXPECT_EQ(talvek::testing::run_as_plain_user(closedAtOnce), 1);
    EXPECT_EQ(closedAtOnce(), 0) << "root's connection is kept";
}

} // namespace
} // namespace VP_UI::testing
