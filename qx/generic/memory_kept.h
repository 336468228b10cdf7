// What qx_memory_deallocate asks of the kept blocks.
#pragma once

// Frees `address` if it is a kept block (true), else leaves it (false).
bool qx_memory_kept_give_back(void* address);
