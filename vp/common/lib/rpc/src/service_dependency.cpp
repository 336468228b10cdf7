/*
 * Keeps service names in a circular doubly linked list whose head holds no entry and, when the
 * list is empty, links to itself, so the head has to be initialised before the first append and is
 * ready for reuse after a free.
 */
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_service_dependency.h"

void vp_InitServiceDependenciesList(VP_SERVICE_DEPENDENCY* head)
{
    head->next = head;
    head->prev = head;
    head->name = nullptr;
    head->dependent = 0;
}

void vp_AppendServiceDependency(VP_SERVICE_DEPENDENCY* head, VP_SERVICE_DEPENDENCY* node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

qx_result vp_FreeServiceDependenciesList(VP_SERVICE_DEPENDENCY* head)
{
    if (head == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for services list");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    VP_SERVICE_DEPENDENCY* node = head->next;
    while (node != nullptr && node != head) {
        // Read before the node is freed, since the link lives in that memory.
        VP_SERVICE_DEPENDENCY* next = node->next;
        qx_memory_deallocate(node->name);
        qx_memory_deallocate(node);
        node = next;
    }
    vp_InitServiceDependenciesList(head);
    return qx_success();
}
