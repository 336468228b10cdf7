// Random numbers for temporary names.
#include "qx/qx_random.h"

#include <cstdlib>

#include "qx/qx_init.h"

qx_result qx_Random_Generate(std::uint32_t* value, std::uint32_t bound)
{
    if (value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // random() gives 31 bits; a wider bound takes a second draw for the top bit.
    std::uint32_t v = static_cast<std::uint32_t>(::random());
    if (bound >= 0x80000000u)
        v |= static_cast<std::uint32_t>(::random()) << 31;
    if (bound != 0xFFFFFFFFu)
        v %= bound + 1;
    *value = v;
    return qx_success();
}

namespace {

qx_init_descriptor g_descriptor;

} // namespace

qx_init_descriptor* qx_random_get_init_descriptor()
{
    g_descriptor = {"random generator", nullptr, nullptr, nullptr};
    return &g_descriptor;
}

qx_result qx_random_use()
{
    return qx_init_schedule_module_initialization(qx_random_get_init_descriptor());
}
