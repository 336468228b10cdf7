// The per-pool mount lock (pool_mount_lock.cpp): one holder per pool GUID
// for a mount, an unmount or a remount. While the first mount step waits for
// mount(8), the second step for the same disk and mount point runs under the
// first step's hold instead of waiting for it (it arrives on another
// thread, from mount.kova through the service RPC) and takes the first
// step's facts instead of reading the pool again.
#pragma once

#include <string>

#include "qx/qx_guid.h"
#include "vplib/vp_handles.h"

namespace talvek::service {

struct PoolFacts;

class PoolMountHold {
  public:
    explicit PoolMountHold(const QXGUID& pool); // waits until the pool's lock is free
    ~PoolMountHold();
    PoolMountHold(const PoolMountHold&) = delete;
    PoolMountHold& operator=(const PoolMountHold&) = delete;

    // Lets one second step for `device` at `mount_point` run under this hold,
    // on `facts` (which outlive the admission: close_second_step waits).
    void admit_second_step(const std::string& device, const std::string& mount_point, const PoolFacts& facts);
    // Admits no more and waits until an admitted second step has finished.
    void close_second_step();

  private:
    QXGUID pool_;
};

// The second step's hold: the first step's, when it admitted this device
// and mount point, else the pool's lock of its own.
class SecondStepHold {
  public:
    // Joins a first step of `pool` that admits `device` at `mount_point`
    // now, without waiting; holds nothing (facts() null) when none does.
    SecondStepHold(VP_POOL_HANDLE pool, const std::string& device, const std::string& mount_point);
    // Waits for such a first step of the pool with this GUID, or for its lock.
    SecondStepHold(const QXGUID& pool, const std::string& device, const std::string& mount_point);
    ~SecondStepHold();
    SecondStepHold(const SecondStepHold&) = delete;
    SecondStepHold& operator=(const SecondStepHold&) = delete;
    // True when it runs under a first step's hold.
    bool admitted() const { return admitted_; }
    // The admitting first step's facts, or null.
    const PoolFacts* facts() const { return facts_; }

  private:
    QXGUID pool_{};
    bool admitted_ = false;
    bool holds_ = false;
    const PoolFacts* facts_ = nullptr;
};

} // namespace talvek::service
