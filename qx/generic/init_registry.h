// The module registry behind qx_init: an ordered table of module
// descriptors, each placed after its dependencies.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "qx/qx_init.h"

namespace talvek::qx::modules {

class ModuleRegistry {
  public:
    // `always_present`: the modules every program gets, scheduled in this
    // order before the first module a program asks for.
    explicit ModuleRegistry(std::span<const qx_init_descriptor_getter> always_present);

    // See qx_init_schedule_module_initialization, qx_init and qx_cleanup.
    qx_result schedule(qx_init_descriptor* descriptor);
    qx_result init();
    qx_result cleanup();

    int initialised_count() const { return initialised_; }
    int scheduled_count() const { return scheduled_; }
    // Slots 0 .. initialised + scheduled - 1.
    qx_init_descriptor* slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }

  private:
    int in_use() const { return initialised_ + scheduled_; }
    bool contains(const qx_init_descriptor* descriptor) const;
    int schedule_with_dependencies(qx_init_descriptor* descriptor, int depth);
    void schedule_always_present();

    std::vector<qx_init_descriptor_getter> always_present_;
    std::array<qx_init_descriptor*, QX_INIT_MAX_MODULES> slots_{};
    int initialised_ = 0; // slots 0 .. initialised_ - 1
    int scheduled_ = 0;   // the slots after them
    bool always_present_scheduled_ = false;
};

} // namespace talvek::qx::modules
