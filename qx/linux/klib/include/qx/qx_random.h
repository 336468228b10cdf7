// Random numbers for temporary names.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

struct qx_init_descriptor;

// A value from 0 to bound inclusive (any 32-bit value for 0xFFFFFFFF).
// Success always.
qx_result qx_Random_Generate(std::uint32_t* value, std::uint32_t bound);

// Module "random generator" (no init, no uninit, no dependencies).
qx_init_descriptor* qx_random_get_init_descriptor();
qx_result qx_random_use();
