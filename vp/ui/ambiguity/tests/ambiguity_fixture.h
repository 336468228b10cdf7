// Three tmpfs members in this program's own mount namespace (a killed run
// leaves no mount behind), a private TALVEK_ROOT, and wx started for the
// whole program with a wait for its detached threads at the end.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <wx/arrstr.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_mounts.h"
#include "temp_root.h"
#include "vplib/vp_path_bytes.h"
#include "vpui_testing/console_loop.h"

namespace VP_UI::testing {

class PrivateMounts : public WxConsoleEnvironment {
  public:
    void SetUp() override
    {
        s_private = ::geteuid() == 0 && talvek::testing::enter_private_mount_namespace();
        WxConsoleEnvironment::SetUp();
    }
    static inline bool s_private = false;
};
inline const auto* const g_privateMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

class AmbiguityMembers : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(PrivateMounts::s_private) << "needs root for a mount namespace of its own";
        for (int i = 0; i < 3; ++i) {
            const std::string path = root_.join("m" + std::to_string(i + 1));
            std::filesystem::create_directories(path);
            ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m"), 0);
            roots_.push_back(path);
        }
    }
    void TearDown() override
    {
        for (const std::string& root : roots_)
            ::umount2(root.c_str(), MNT_DETACH);
    }

    // Pool order: "zeta", "mid", "alpha" (not ascending).
    wxArrayString Names() const
    {
        wxArrayString names;
        for (const char* name : {"zeta", "mid", "alpha"})
            names.push_back(name);
        return names;
    }
    wxArrayString Roots() const
    {
        wxArrayString roots;
        for (const std::string& root : roots_)
            roots.push_back(VP::PathFromBytes(root));
        return roots;
    }
    std::string on(int i, const std::string& relative) const { return roots_.at(i) + "/" + relative; }
    void Write(int i, const std::string& relative, const std::string& text = "x") const
    {
        const std::filesystem::path path = on(i, relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void Folder(int i, const std::string& relative) const
    {
        std::filesystem::create_directories(on(i, relative));
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    talvek::testing::TempRoot root_{"var/lib"}; // the support folder's parent must exist
    std::vector<std::string> roots_;
};

} // namespace VP_UI::testing
