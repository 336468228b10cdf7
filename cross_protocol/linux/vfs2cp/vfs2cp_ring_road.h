// The road a session's requests take, chosen before each mount: over
// io_uring where the kernel has FUSE over io_uring (the fuse module's
// parameter `enable_uring`, which kova turns on when it may), over
// /dev/fuse otherwise. The parameter exists once the module is loaded: a
// module not loaded yet is loaded first (opening /dev/fuse loads it).
#pragma once

#include <string>

namespace talvek::vfs2cp {

// Where the kernel says it; tests name files of their own.
struct RingRoadFiles {
    std::string parameter = "/sys/module/fuse/parameters/enable_uring";
    std::string device = "/dev/fuse";
    // Loads the fuse module (opens the device); tests put their own.
    void (*load_module)(const RingRoadFiles& files) = nullptr;
};

// True when the next session may ask for rings (the kernel's INIT then says
// whether it offers them); TALVEK_FUSE_CLASSIC=1 in the environment keeps
// /dev/fuse alone. Logs why when it is /dev/fuse.
bool choose_ring_road(const RingRoadFiles& files = {});

} // namespace talvek::vfs2cp
