// The per-pool mount lock (pool_mount_lock.cpp): one holder per pool GUID
// for a mount, an unmount or a remount. While the first mount step waits for
// mount(8), the second step for the same disk and mount point runs under the
// first step's hold instead of waiting for it (it arrives on another
// thread, from mount.kova through the service RPC).
#pragma once

#include <string>

#include "qx/qx_guid.h"

namespace talvek::service {

class PoolMountHold {
  public:
    explicit PoolMountHold(const QXGUID& pool); // waits until the pool's lock is free
    ~PoolMountHold();
    PoolMountHold(const PoolMountHold&) = delete;
    PoolMountHold& operator=(const PoolMountHold&) = delete;

    // Lets one second step for `device` at `mount_point` run under this hold.
    void admit_second_step(const std::string& device, const std::string& mount_point);
    // Admits no more and waits until an admitted second step has finished.
    void close_second_step();

  private:
    QXGUID pool_;
};

// The second step's hold: the first step's, when it admitted this device
// and mount point, else the pool's lock of its own.
class SecondStepHold {
  public:
    SecondStepHold(const QXGUID& pool, const std::string& device, const std::string& mount_point);
    ~SecondStepHold();
    SecondStepHold(const SecondStepHold&) = delete;
    SecondStepHold& operator=(const SecondStepHold&) = delete;
    // True when it runs under a first step's hold.
    bool admitted() const { return admitted_; }

  private:
    QXGUID pool_;
    bool admitted_ = false;
};

} // namespace talvek::service
