// The per-call context: a fixed array of slots with a linear search, and
// data containers for copied values, both recycled through item pools. Only
// the slots below the high-water mark have been written since create: the
// rest count as free unread, so a context costs what it holds, not 4 KB.
#include <cstddef>
#include <cstring>
#include <span>

#include "cp/qx_cp_context.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_mempool.h"
#include "qx/qx_time.h"

namespace {

// Keeps the key/value entries of a context and hands back the addresses of their values. A set
// takes the first free slot and holds up to 8 bytes inside it; a longer value is either pointed at
// where it lies or copied into a block, which comes from a container on the dictionary's circular
// list. Lookup, drop and enumeration scan the same slots, and a drop marks a copied value's block
// free for later copies. Both pools are process-wide: init must run before the first create, and a
// context must be destroyed before uninit.
struct Link {
    Link* next;
    Link* prev;
};

// An empty list is a head linked to itself, so inserting and walking need no null checks.
void list_init(Link* head)
{
    head->next = head->prev = head;
}

// Passing the head puts the item at the front, passing head->prev at the back. position->next is
// overwritten last because the old neighbour is reached through it.
void insert_after(Link* position, Link* item)
{
    item->prev = position;
    item->next = position->next;
    position->next->prev = item;
    position->next = item;
}

// kFree must stay 0: drop clears a slot with Slot{}, and that has to read as free.
enum SlotKind : std::uint32_t { kFree = 0, kInline = 1, kCopied = 2, kByReference = 3 };

struct Slot {
    std::uint32_t key;
    std::uint32_t kind;
    std::uint64_t size;
    std::uint64_t value; // inline bytes, or an address
};
static_assert(sizeof(Slot) == 24);

} // namespace

struct qx_cp_dict {
    Link containers;
    // Kept up to date by set and drop so that reading it needs no scan. Two entries under one
    // system key count twice.
    std::uint32_t system_count;
    std::uint32_t slots_written; // the high-water mark; slots at or past it are free
    Slot slots[QX_CP_CONTEXT_SLOTS];
    std::span<Slot> written() { return {slots, slots_written}; }
};
// The header takes 24 bytes and a slot 24, which gives (4008 - 24) / 24 = 166 slots.
static_assert(sizeof(qx_cp_dict) == 4008, "a dictionary is one 4008-byte pool item");

namespace {

constexpr std::uint32_t kContainerOwn = 0x1;
// Larger than the capacity of a pool container, so find_block cannot skip a container marked with
// it and has to look through its blocks.
constexpr std::uint64_t kLargestUnknown = 4294967295u;

struct Container {
    Link link; // first: a Link* of the dictionary's list is the container
    Link blocks;
    std::uint32_t flags;
    std::uint32_t reserved;
    std::uint64_t largest_free; // an upper bound; kLargestUnknown when not known
};
static_assert(sizeof(Container) == 48);

struct Block {
    Link link; // first: a Link* of the container's list is the block
    std::uint32_t used;
    std::uint32_t reserved;
    std::uint64_t capacity;
    // Lets drop get from a value's address to the container whose bound it must raise.
    Container* owner;
    // capacity bytes of data follow
};
static_assert(sizeof(Block) == 40);

constexpr std::uint64_t kContainerItemSize = 4000;
constexpr std::uint64_t kOverhead = sizeof(Container) + sizeof(Block);       // 88
constexpr std::uint64_t kPoolBlockCapacity = kContainerItemSize - kOverhead; // 3912
constexpr std::uint64_t kFrontLimit = 1955; // small values go to the front container
constexpr std::uint64_t kSplitSlack = 50;   // more than this left over: split
static_assert(kPoolBlockCapacity == 3912);

qx_mempool* g_dict_pool = nullptr;
qx_mempool* g_data_pool = nullptr;

std::uint8_t* data_of(Block* block)
{
    return reinterpret_cast<std::uint8_t*>(block + 1);
}
// The inverse of data_of. It holds only for addresses stored in kCopied slots; an inline or
// by-reference value has no Block in front of it.
Block* block_of_data(std::uint64_t address)
{
    return reinterpret_cast<Block*>(address) - 1;
}
Block* first_block(Container* c)
{
    return reinterpret_cast<Block*>(c->blocks.next);
}

// Blocks behind a split start on an 8-byte boundary, so a block spans its
// capacity rounded up to 8.
constexpr std::uint64_t span(std::uint64_t capacity)
{
    // 100 becomes 107, then 104 once the low three bits are cleared; 104 stays 104.
    return (capacity + 7) & ~std::uint64_t{7};
}

bool is_system_key(std::uint32_t key)
{
    return key < QX_CP_CONTEXT_CUSTOM_KEY_FIRST;
}
bool is_custom_key(std::uint32_t key)
{
    return key >= QX_CP_CONTEXT_CUSTOM_KEY_FIRST && key <= QX_CP_CONTEXT_CUSTOM_KEY_LAST;
}

void* value_address(Slot& slot)
{
    // The address lies inside the dictionary itself, so it is good only until the entry is dropped
    // or the context destroyed.
    if (slot.kind == kInline)
        return &slot.value;
    return reinterpret_cast<void*>(slot.value);
}

// Lays out the memory as container header, one block header and then the data, which starts at
// byte 88. Every field is written, so nothing depends on what the memory held before.
Container* init_container(void* memory, std::uint32_t flags, std::uint64_t capacity, bool used)
{
    auto* c = static_cast<Container*>(memory);
    list_init(&c->blocks);
    c->flags = flags;
    c->reserved = 0;
    auto* b = reinterpret_cast<Block*>(c + 1);
    b->used = used ? 1 : 0;
    b->reserved = 0;
    b->capacity = capacity;
    b->owner = c;
    insert_after(&c->blocks, &b->link);
    c->largest_free = used ? 0 : capacity;
    return c;
}

// First free block of at least `size` bytes among the containers, updating
// the cached bound of every container that has none.
Block* find_block(qx_cp_dict* dict, std::uint64_t size)
{
    for (Link* l = dict->containers.next; l != &dict->containers; l = l->next) {
        auto* c = reinterpret_cast<Container*>(l);
        // The bound is never below the largest free block, so a container skipped here cannot have
        // room.
        if (c->largest_free < size)
            continue;
        std::uint64_t largest = 0;
        for (Link* bl = c->blocks.next; bl != &c->blocks; bl = bl->next) {
            auto* b = reinterpret_cast<Block*>(bl);
            if (b->used)
                continue;
            if (b->capacity >= size)
                return b;
            if (b->capacity > largest)
                largest = b->capacity;
        }
        // Reached only after all blocks were seen, so the bound is now exact. The early return
        // above leaves the old one, which may be too high but not too low.
        c->largest_free = largest;
    }
    return nullptr;
}

// Cuts the tail off a block and links it behind as a free block. For 100 bytes out of 3912, the
// rest starts 104 bytes into the data and has 3912 - 104 - 40 = 3768 bytes.
void split(Block* block, std::uint64_t size)
{
    Container* c = block->owner;
    // The block that set the bound is shrinking, and the next largest is not known without a scan.
    if (c->largest_free == block->capacity)
        c->largest_free = kLargestUnknown;
    auto* rest = reinterpret_cast<Block*>(data_of(block) + span(size));
    rest->used = 0;
    rest->reserved = 0;
    rest->capacity = span(block->capacity) - span(size) - sizeof(Block);
    rest->owner = c;
    insert_after(&block->link, &rest->link);
    block->capacity = size;
}

// Room for a copied value: a free block of a container, or a new container.
qx_result place_copy(qx_cp_dict* dict, std::uint64_t size, Block** out)
{
    Block* block = find_block(dict, size);
    // Too large for a pool item, so the value gets an allocation of its own, with one block that
    // is in use from the start.
    if (block == nullptr && size > kPoolBlockCapacity) {
        void* memory = nullptr;
        // A size near the 64-bit limit would wrap to a tiny allocation: 2^64 - 1 plus 88 gives 87.
        qx_result r = size + kOverhead < size ? qx_error(QX_CODE_OUT_OF_MEMORY)
                                              : qx_memory_allocate(&memory, size + kOverhead);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "qx_memory_allocate() failed to allocate data container with size %zu Result is %_r (%_z)",
                   static_cast<std::size_t>(size + kOverhead), &r, &r);
            return r;
        }
        Container* c = init_container(memory, kContainerOwn, size, true);
        insert_after(dict->containers.prev, &c->link);
        *out = first_block(c);
        return r;
    }
    if (block == nullptr) {
        void* memory = nullptr;
        qx_result r =
            g_data_pool != nullptr ? qx_mempool_allocate(g_data_pool, &memory) : qx_error(QX_CODE_UNEXPECTED);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "qx_mempool_allocate() failed to allocate data container Result is %_r (%_z)", &r, &r);
            return r;
        }
        Container* c = init_container(memory, 0, kPoolBlockCapacity, false);
        // Searches start at the front. A 1955-byte value leaves 3912 - 1960 - 40 = 1912 bytes for
        // others, so its container is worth meeting early; containers opened for larger values go
        // to the back.
        insert_after(size <= kFrontLimit ? &dict->containers : dict->containers.prev, &c->link);
        block = first_block(c);
    }
    block->used = 1;
    // A container with its own allocation stays whole: split rounds the capacity up to 8, which
    // could pass the end of the memory. In a fresh pool container, 3861 bytes leave 51 and split
    // off an 8-byte block, while 3862 leave 50 and keep it all.
    if ((block->owner->flags & kContainerOwn) == 0 && block->capacity - size > kSplitSlack)
        split(block, size);
    *out = block;
    return qx_success();
}

Slot* find_slot(qx_cp_dict* dict, std::uint32_t key)
{
    for (Slot& slot : dict->written()) {
        // The kind is tested first because a dropped slot has key 0 and would otherwise match a
        // search for key 0.
        if (slot.kind != kFree && slot.key == key)
            return &slot;
    }
    return nullptr;
}

// Copes with only one pool present, as after a half-finished init. The nulls make a later create
// fail cleanly and allow init to run again.
void destroy_pools()
{
    if (g_data_pool != nullptr)
        qx_mempool_destroy(g_data_pool);
    if (g_dict_pool != nullptr)
        qx_mempool_destroy(g_dict_pool);
    g_data_pool = nullptr;
    g_dict_pool = nullptr;
}

} // namespace

qx_result qx_cp_context_init_ex(std::uint32_t fs_threads, std::uint32_t mounts)
{
    if (g_dict_pool != nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    const std::uint32_t maximum = qx_cp_context_pool_limit(fs_threads, mounts);
    qx_time idle{};
    qx_time_setSeconds(&idle, 60);
    qx_result r =
        qx_mempool_create("qx_cpcont_dict", sizeof(qx_cp_dict), 0, 10, maximum, 0, &idle, &g_dict_pool);
    if (qx_failed(r)) {
        // The pointer also serves as the "already initialised" mark above, so a failed attempt
        // must leave it null.
        g_dict_pool = nullptr;
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Creation of dict mempool failed Result is %_r (%_z)", &r, &r);
        return r;
    }
    qx_time_setSeconds(&idle, 300);
    r = qx_mempool_create("qx_cpcont_data", kContainerItemSize, 0, 10, maximum, 0, &idle, &g_data_pool);
    if (qx_failed(r)) {
        g_data_pool = nullptr;
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Creation of data container mempool failed Result is %_r (%_z)", &r, &r);
        destroy_pools();
        return r;
    }
    return qx_success();
}

qx_result qx_cp_context_init()
{
    return qx_cp_context_init_ex(QX_CP_CONTEXT_MAX_FS_THREADS * QX_CP_CONTEXT_MAX_MOUNTS,
                                 QX_CP_CONTEXT_MAX_MOUNTS);
}

void qx_cp_context_uninit()
{
    destroy_pools();
}

qx_result qx_cp_context_create(qx_cp_context* context)
{
    if (context == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r =
        g_dict_pool != nullptr ? qx_mempool_allocate(g_dict_pool, &memory) : qx_error(QX_CODE_UNEXPECTED);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "qx_mempool_allocate() failed to allocate struct dict Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* dict = static_cast<qx_cp_dict*>(memory);
    list_init(&dict->containers);
    dict->system_count = 0;
    // The slots keep whatever the recycled item held; with the mark at 0 none of them is read.
    dict->slots_written = 0;
    *context = dict;
    return r;
}

void qx_cp_context_destroy(qx_cp_context context)
{
    if (context == nullptr)
        return;
    Link* l = context->containers.next;
    while (l != &context->containers) {
        // The link lives inside the container, so it must be read before the container is
        // released.
        Link* next = l->next;
        auto* c = reinterpret_cast<Container*>(l);
        if (c->flags & kContainerOwn)
            qx_memory_deallocate(c);
        else
            qx_mempool_deallocate(g_data_pool, c);
        l = next;
    }
    list_init(&context->containers);
    qx_mempool_deallocate(g_dict_pool, context);
}

// Does not look for an existing entry with the same key. If K=1 lands in slot 0 and K=2 in slot 1,
// get returns 1, and after one drop it returns 2. To replace a value, drop the key first.
qx_result qx_cp_context_set(qx_cp_context context, std::uint32_t key, const void* value, std::uint64_t size,
                            std::uint32_t copy)
{
    if (context == nullptr || (value == nullptr && size > 0))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Slot* slot = nullptr;
    // Dropped slots are reused before the mark grows, so slot order need not be the order of
    // insertion.
    for (Slot& s : context->written()) {
        if (s.kind == kFree) {
            slot = &s;
            break;
        }
    }
    const bool fresh = slot == nullptr && context->slots_written < QX_CP_CONTEXT_SLOTS;
    if (fresh)
        slot = &context->slots[context->slots_written];
    if (slot == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "cp context dict size of %u exceeded", QX_CP_CONTEXT_SLOTS);
        return qx_error(QX_CODE_GENERIC);
    }
    slot->key = key;
    slot->size = size;

    // Applies whatever `copy` says. A size of 0 is stored too, and the value may then be null.
    if (size <= sizeof slot->value) {
        slot->value = 0;
        if (size > 0)
            std::memcpy(&slot->value, value, size);
        slot->kind = kInline;
    } else if (!copy) {
        // Only the address is kept, so the caller's memory must outlive the entry.
        slot->value = reinterpret_cast<std::uint64_t>(value);
        slot->kind = kByReference;
    } else {
        Block* block = nullptr;
        const qx_result r = place_copy(context, size, &block);
        if (qx_failed(r)) {
            slot->kind = kFree; // the slot stays free
            return r;
        }
        std::memcpy(data_of(block), value, size);
        slot->value = reinterpret_cast<std::uint64_t>(data_of(block));
        slot->kind = kCopied;
    }
    // Raised only once the slot is complete, so a failed copy leaves the mark where it was.
    if (fresh)
        ++context->slots_written;
    if (is_system_key(key))
        ++context->system_count;
    return qx_success();
}

// Returns 1 when found. On a miss it returns 0 and leaves *value and *size untouched; either
// pointer may be null.
std::uint32_t qx_cp_context_get(qx_cp_context context, std::uint32_t key, void** value, std::uint64_t* size)
{
    if (context == nullptr)
        return 0;
    Slot* slot = find_slot(context, key);
    if (slot == nullptr)
        return 0;
    if (value != nullptr)
        *value = value_address(*slot);
    if (size != nullptr)
        *size = slot->size;
    return 1;
}

void qx_cp_context_drop(qx_cp_context context, std::uint32_t key)
{
    if (context == nullptr)
        return;
    Slot* slot = find_slot(context, key);
    if (slot == nullptr)
        return;
    if (slot->kind == kCopied) {
        Block* block = block_of_data(slot->value);
        block->used = 0;
        // Without this, find_block would go on skipping the container although it has room again.
        if (block->capacity > block->owner->largest_free)
            block->owner->largest_free = block->capacity;
    }
    if (is_system_key(slot->key))
        --context->system_count;
    *slot = Slot{};
}

std::uint32_t qx_cp_context_get_system_entry_count(qx_cp_context context)
{
    return context != nullptr ? context->system_count : 0;
}

// Visits entries in slot order. The range is fixed before the first callback, so an entry that a
// callback adds past the old mark is not visited.
void qx_cp_context_enum_custom_entries(qx_cp_context context, void* user,
                                       qx_cp_context_enum_callback callback)
{
    if (context == nullptr || callback == nullptr)
        return;
    for (Slot& slot : context->written()) {
        if (slot.kind != kFree && is_custom_key(slot.key))
            callback(user, slot.key, value_address(slot), slot.size);
    }
}

qx_result qx_cp_context_set_flag(qx_cp_context context, std::uint32_t key)
{
    // One byte fits inline, so no address of the literal is kept. The entry's presence is the
    // flag; test it with qx_cp_context_has.
    return qx_cp_context_set(context, key, "", 1, 0);
}

bool qx_cp_context_has(qx_cp_context context, std::uint32_t key)
{
    void* value = nullptr;
    std::uint64_t size = 0;
    return context != nullptr && qx_cp_context_get(context, key, &value, &size) != 0;
}

qx_result qx_cp_context_set_string(qx_cp_context context, std::uint32_t key, const char* text)
{
    if (text == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The terminator counts: a 7-character text takes 8 bytes and is held inline, while 8
    // characters take 9 and are kept by reference, so such a text must stay alive as long as the
    // entry.
    return qx_cp_context_set(context, key, text, std::strlen(text) + 1, 0);
}
