// The list of system services that depend on the pool service: a circular
// doubly linked list with a head node that carries no entry.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct VP_SERVICE_DEPENDENCY {
    VP_SERVICE_DEPENDENCY* next;
    VP_SERVICE_DEPENDENCY* prev;
    qx_char* name; // allocated with qx_memory_allocate, or null
    std::int32_t dependent;
};

// Makes `head` an empty list.
void vp_InitServiceDependenciesList(VP_SERVICE_DEPENDENCY* head);
// Appends a node (allocated with qx_memory_allocate) at the end of the list.
void vp_AppendServiceDependency(VP_SERVICE_DEPENDENCY* head, VP_SERVICE_DEPENDENCY* node);
// Unlinks and frees every node and its name, leaving the head empty; QX_CODE_INVALID_ARGUMENT
// for a null head.
qx_result vp_FreeServiceDependenciesList(VP_SERVICE_DEPENDENCY* head);
