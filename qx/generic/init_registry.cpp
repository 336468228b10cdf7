// Scheduling, start-up with rollback, and clean-up in reverse.
#include "init_registry.h"

#include <algorithm>

#include "qx/qx_log.h"

namespace talvek::qx::modules {

ModuleRegistry::ModuleRegistry(std::span<const qx_init_descriptor_getter> always_present)
    : always_present_(always_present.begin(), always_present.end())
{
}

bool ModuleRegistry::contains(const qx_init_descriptor* descriptor) const
{
    const auto end = slots_.begin() + in_use();
    return std::find(slots_.begin(), end, descriptor) != end;
}

int ModuleRegistry::schedule_with_dependencies(qx_init_descriptor* descriptor, int depth)
{
    // Dependencies form no cycle; the depth bound only keeps a mistaken
    // descriptor from exhausting the stack.
    if (descriptor == nullptr || depth > QX_INIT_MAX_MODULES || contains(descriptor))
        return in_use();
    if (descriptor->dependencies != nullptr)
        for (const qx_init_descriptor_getter* get = descriptor->dependencies; *get != nullptr; ++get)
            schedule_with_dependencies((*get)(), depth + 1);
    if (in_use() >= QX_INIT_MAX_MODULES)
        return in_use(); // the table is full: dropped
    const int index = in_use();
    slots_[static_cast<std::size_t>(index)] = descriptor;
    ++scheduled_;
    return index;
}

void ModuleRegistry::schedule_always_present()
{
    if (always_present_scheduled_)
        return;
    always_present_scheduled_ = true;
    for (qx_init_descriptor_getter get : always_present_)
        schedule_with_dependencies(get(), 0);
}

qx_result ModuleRegistry::schedule(qx_init_descriptor* descriptor)
{
    schedule_always_present();
    return static_cast<qx_result>(schedule_with_dependencies(descriptor, 0));
}

qx_result ModuleRegistry::init()
{
    schedule_always_present();
    const int start = initialised_;
    while (scheduled_ > 0) {
        qx_init_descriptor* module = slots_[static_cast<std::size_t>(initialised_)];
        qx_result r = module->init != nullptr ? module->init() : qx_success();
        if (qx_failed(r)) {
            QX_LOG_FN(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_init",
                      "%s module initialization failed Result is %_r (%_z)", module->name, &r, &r);
            // Undo only what this call started; earlier calls' modules stay.
            while (initialised_ > start) {
                --initialised_;
                qx_init_descriptor* done = slots_[static_cast<std::size_t>(initialised_)];
                if (done->uninit != nullptr)
                    done->uninit();
            }
            std::fill(slots_.begin() + initialised_, slots_.end(), nullptr);
            scheduled_ = 0;
            always_present_scheduled_ = false;
            return r;
        }
        ++initialised_;
        --scheduled_;
    }
    return qx_success();
}

qx_result ModuleRegistry::cleanup()
{
    const int first_scheduled = initialised_;
    while (initialised_ > 0) {
        --initialised_;
        qx_init_descriptor* module = slots_[static_cast<std::size_t>(initialised_)];
        if (module->uninit != nullptr)
            module->uninit();
    }
    // Modules scheduled but never started stay scheduled; they move down
    // so that they again follow the (now no) started modules.
    if (first_scheduled > 0) {
        const auto from = slots_.begin() + first_scheduled;
        std::copy(from, from + scheduled_, slots_.begin());
    }
    std::fill(slots_.begin() + scheduled_, slots_.end(), nullptr);
    always_present_scheduled_ = false;
    return qx_success();
}

} // namespace talvek::qx::modules
