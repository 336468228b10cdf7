// Send queues and the completion of send items.
#include <cstring>

#include <cstdlib>
#include <cstring>

#include "msg_internal.h"
#include "qx/qx_le.h"

namespace qx_msg {

// Keeps the send items of a pair in linked queues and carries each item from allocation to
// completion. The links live in the items themselves, so queueing allocates nothing. Enqueueing
// and dequeueing also keep the pair's byte and item totals and need the pair lock. Items and
// header chunks come from pools, with the heap as fallback, and a flag remembers which. Every item
// ends in item_complete, which frees what the transport holds, then either wakes a waiting sender
// or releases the data and the item.
void Queue::push(Item* item)
{
    item->next = nullptr;
    item->prev = tail;
    (tail ? tail->next : head) = item;
    tail = item;
}

// Needs no search, but the item must be in this queue: one with null links counts as the only
// entry and would empty head and tail. From A, B, C, removing B links A to C both ways.
void Queue::unlink(Item* item)
{
    (item->prev ? item->prev->next : head) = item->next;
    (item->next ? item->next->prev : tail) = item->prev;
    item->prev = item->next = nullptr;
}

Item* Queue::find_ticket(std::uint64_t ticket) const
{
    for (Item* i = head; i != nullptr; i = i->next)
        if (i->ticket == ticket)
            return i;
    return nullptr;
}

// The item's sizes must not change while it is queued, as dequeue_locked subtracts frame_size
// computed afresh.
void enqueue_locked(Pair* p, int index, Item* item)
{
    p->queues[index].push(item);
    p->queued_bytes += frame_size(item);
    ++p->queued_items;
}

void dequeue_locked(Pair* p, Queue& q, Item* item)
{
    q.unlink(item);
    p->queued_bytes -= frame_size(item);
    --p->queued_items;
    // A sender waiting for room has to count itself under the pair lock before it sleeps, or this
    // wake-up is skipped.
    if (p->room_waiters != 0)
        p->room_wake.notify_all();
}

// Falls back to the heap only when the pool is full; other pool errors go to the caller.
qx_result item_allocate(Item** out)
{
    void* memory = nullptr;
    qx_result r = qx_mempool_allocate(g.items, &memory);
    bool heap = false;
    if (qx_is_code(r, QX_CODE_MEMORY_POOL_FULL)) {
        memory = std::malloc(sizeof(Item));
        r = memory != nullptr ? qx_success() : qx_error(QX_CODE_OUT_OF_MEMORY);
        heap = true;
    }
    if (qx_failed(r))
        return r;
    auto* item = static_cast<Item*>(memory);
    // The zeroes matter: item_complete takes a null chunk, vector, event or release as not there.
    // from_heap is set afterwards, or it would be wiped.
    std::memset(item, 0, sizeof(*item));
    item->from_heap = heap;
    *out = item;
    return qx_success();
}

void item_free(Item* item)
{
    if (item->from_heap)
        std::free(item);
    else
        qx_mempool_deallocate(g.items, item);
}

qx_result chunk_allocate(Item* item)
{
    qx_result r = qx_mempool_allocate(g.small, &item->header_chunk);
    item->chunk_from_heap = false;
    if (qx_is_code(r, QX_CODE_MEMORY_POOL_FULL)) {
        item->header_chunk = std::malloc(QX_MESSAGE_HEADER_SIZE + 112);
        r = item->header_chunk != nullptr ? qx_success() : qx_error(QX_CODE_OUT_OF_MEMORY);
        item->chunk_from_heap = true;
    }
    // Null tells item_complete that there is no chunk to free, whatever the heap flag says.
    if (qx_failed(r))
        item->header_chunk = nullptr;
    return r;
}

// Takes the pair lock itself for a taken item, so a caller holding that lock must clear taken
// first.
void item_complete(Item* item, qx_result result)
{
    item->result = result;
    if (item->header_chunk != nullptr) {
        if (item->chunk_from_heap)
            std::free(item->header_chunk);
        else
            qx_mempool_deallocate(g.small, item->header_chunk);
        item->header_chunk = nullptr;
    }
    if (item->vector != nullptr) {
        qx_memvec_destroy(item->vector);
        item->vector = nullptr;
    }
    if (item->taken) {
        Pair* p = item->pair;
        // Taken items are completed by their writer (writers take turns).
        p->last_write = result;
        if (qx_succeeded(result)) {
            // Widened to 64 bits before adding, so two large parts do not wrap the sum.
            p->bytes_sent.fetch_add(QX_MESSAGE_HEADER_SIZE + std::uint64_t{item->size1} + item->size2);
            p->messages_sent.fetch_add(1);
        }
        std::lock_guard guard(p->lock);
        if (--p->active == 0)
            p->state_wake.notify_all();
    }
    // Once the event is set the sender may free the item, so the result is stored and the chunk
    // and vector are freed before, and nothing touches the item after.
    if (item->event != nullptr) {
        // The synchronous sender takes the result and returns the item.
        qx_event_set(item->event);
        return;
    }
    // A cancelled item is freed without releasing its data. Otherwise each part is released on its
    // own, the first with 1 and the second with 0, and an empty part gets no call.
    if (!item->cancelled) {
        if (item->release != nullptr) {
            if (item->size1 != 0)
                item->release(1, item->user_value, item->size1, item->type1, const_cast<void*>(item->data1));
            if (item->size2 != 0)
                item->release(0, item->user_value, item->size2, item->type2, const_cast<void*>(item->data2));
        } else {
            // The transport's own packets.
            if (item->size1 != 0)
                buffer_deallocate(const_cast<void*>(item->data1));
            if (item->size2 != 0)
                buffer_deallocate(const_cast<void*>(item->data2));
        }
    }
    item_free(item);
}

// Runs only when no send thread is working on the pair, or the resumed item could be in use.
// Release callbacks run under the pair lock here and must not take it.
void queues_fail_locked(Pair* p)
{
    if (Item* item = p->resume) {
        // Half written and never finished; counted off here, as the lock is
        // held, rather than by item_complete.
        p->resume = nullptr;
        item->taken = false;
        if (--p->active == 0)
            p->state_wake.notify_all();
        item_complete(item, qx_error(QX_CODE_TCP_CONNECTION));
    }
    for (Queue& q : p->queues) {
        while (Item* item = q.head) {
            // Dequeued first, since completion may free the item while its links and sizes are
            // still needed.
            dequeue_locked(p, q, item);
            item_complete(item, qx_error(QX_CODE_TCP_CONNECTION));
        }
    }
}

// Builds a small packet with the command in bytes 0 and 1 and the argument from byte 8, both
// little-endian. A timeout of 5000 (0x1388) puts 0x88 in byte 8 and 0x13 in byte 9.
qx_result queue_system_locked(Pair* p, std::uint16_t command, std::uint64_t argument)
{
    // A closing pair's queues may already have been failed, and an item added now could be left
    // behind.
    if (p->closing.load())
        return qx_error(QX_CODE_TCP_CONNECTION);
    void* buffer = nullptr;
    qx_result r = buffer_allocate(&buffer, QX_MESSAGE_SYSTEM_SIZE);
    if (qx_failed(r))
        return r;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, QX_MESSAGE_SYSTEM_SIZE);
    qx_put_le16(bytes, command);
    qx_put_le64(bytes + 8, argument);
    Item* item = nullptr;
    r = item_allocate(&item);
    if (qx_failed(r)) {
        buffer_deallocate(buffer);
        return r;
    }
    item->pair = p;
    item->type1 = QX_MEMTYPE_MESSAGING;
    item->size1 = QX_MESSAGE_SYSTEM_SIZE;
    // With no release callback set, item_complete gives this buffer back itself.
    item->data1 = buffer;
    item->result = qx_success();
    item->system = true;
    item->queue = QX_MESSAGE_PRIORITY_HIGH;
    item->counter = p->counter++;
    enqueue_locked(p, 0, item);
    p->send_wake.notify_one();
    return qx_success();
}

} // namespace qx_msg
