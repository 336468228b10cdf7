// A pool of three tmpfs members mounted by the real talvekd through mount(8)
// and mount.kova, for the explorer's tests. The test program enters a mount
// namespace of its own first (mounts made there stay there), where an
// overlay over /usr/sbin adds mount.kova and mount(8)'s utab is private.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "temp_root.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {

// The parts of a pool named "P" of three tmpfs members (m1, m2, m3 below
// the root, in that order, with these priorities), not mounted, and the
// real service started for it; fatal test failures when any cannot be made.
struct RealPoolParts {
    std::unique_ptr<RealService> service;
    void* pool = nullptr;
    std::vector<void*> members;
    std::vector<std::string> volumes;
};
void MakeRealPool(const std::string& root, const unsigned (&priorities)[3], RealPoolParts& parts);
// Unmounts the pool; the pool file system lets go of a closed file a moment
// after close returns, so a busy answer is asked again for a while. False
// with the service's code in `result` otherwise.
bool UnmountWhenFree(void* pool, unsigned& result);
// Hidden from the desktop: "x-gvfs-hide" on the mount's entry in mount(8)'s
// userspace table, or the hidden flag on its root folder.
bool HiddenOnDesktop(const std::string& path);

class RealPool : public GuiTest {
  protected:
    // PerSuite: the suite's cases share one root, one service and the three
    // members (the service's start and stop are most of a case's time). Each
    // case still starts clean: its pool "P" is made for it and every pool is
    // unmounted and removed at its end, the members are mounted afresh (also
    // those the case unmounted), what the case left in the root goes and the
    // settings files are put back as the service's start left them; a case
    // that failed, or stopped the service, takes the shared service and root
    // down with it, so the next one starts as from nothing. Only for suites
    // whose cases change nothing else in the service.
    enum class Sharing { PerCase, PerSuite };
    explicit RealPool(Sharing sharing = Sharing::PerCase);
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Member i's folder (its tmpfs mount) and a path on it.
    std::string on(int i, const std::string& relative) const;
    // A path in the mounted pool.
    std::string in_pool(const std::string& relative) const;
    wxString pool_path(const std::string& relative) const;
    void* member(int i) const { return members_.at(static_cast<std::size_t>(i)); }
    // Mounts the pool with the "Ambiguity resolution" setting `rule`;
    // unmounts it first when mounted.
    void Mount(unsigned rule);
    void Unmount();
    // The pool "P" made again of the three members, not mounted (after the
    // case removed it).
    void MakePoolAgain();
    // The path the last open handed to the desktop's opener (waits for it).
    static std::string Opened();
    // How the desktop's opener behaves after it noted the path: it stays
    // while `held`, then ends with `code`. Back to 0 and not held after each test.
    static void SetOpener(int code, bool held = false);
    // A file holding `text`, its folders made.
    static void Write(const std::string& path, const std::string& text);

    RealService* service_ = nullptr;
    void* pool_ = nullptr;
    std::vector<void*> members_;
    std::vector<std::string> volumes_;
    bool mounted_ = false;
    static const char* const kMemberNames[3];

  private:
    void SetUpShared();
    void TearDownShared();

    const bool shared_;
    std::unique_ptr<RealService> own_service_;
};

// The pool for console tests of the workers (no display): priorities 3, 2
// and 1, mounted when a test says so, unmounted and taken down after it.
class ConsoleRealPool : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Mounts the pool, also when the service mounted it as its members arrived.
    void Mount();
    // Member i's folder (its tmpfs mount) and a path on it.
    std::string on(int i, const std::string& relative) const;

    talvek::testing::TempRoot root_{"var/lib/talvek", "var/log"};
    RealPoolParts parts_;
    void*& pool_ = parts_.pool;
    std::vector<void*>& members_ = parts_.members;
    bool mounted_ = false;
};

} // namespace VP_UI::testing
