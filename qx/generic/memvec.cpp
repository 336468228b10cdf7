// Memory vectors: a buffer of fixed logical size made of chunks, so a
// message header and a caller's data block can travel together uncopied.
// Records come from the item pools "memvecv" (vectors) and "memvecc" (chunks).
#include <algorithm>
#include <cstring>
#include <new>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_mempool.h"

namespace {

struct memvec;
struct memvec_chunk;

} // namespace

struct qx_memvec_cursor {
    qx_memvec_cursor* prev; // in its chunk's cursor list
    qx_memvec_cursor* next;
    std::uint32_t in_use;
    memvec* vector;
    std::uint64_t offset; // absolute
    memvec_chunk* chunk;
    std::uint64_t offset_in_chunk;
};

namespace {

struct memvec_chunk {
    memvec_chunk* prev; // circular, in byte order
    memvec_chunk* next;
    qx_memtype type;
    void* backing; // null while it has none
    std::uint64_t length;
    std::uint32_t adopted; // the backing is the caller's: never freed here
    qx_memvec_cursor* cursors_first;
    qx_memvec_cursor* cursors_last;
};

struct memvec {
    memvec_chunk* first;
    std::uint64_t size;
    qx_memvec_cursor cursors[QX_MEMVEC_CURSORS];
};

constexpr std::uint64_t k_vector_item = 9256;
constexpr std::uint64_t k_chunk_item = 64;
static_assert(sizeof(memvec) <= k_vector_item);
static_assert(sizeof(memvec_chunk) <= k_chunk_item);

qx_mempool* g_vectors = nullptr;
qx_mempool* g_chunks = nullptr;

// ---- chunk and cursor lists ----

void cursor_link(memvec_chunk* c, qx_memvec_cursor* k)
{
    k->chunk = c;
    k->next = nullptr;
    k->prev = c->cursors_last;
    if (c->cursors_last != nullptr)
        c->cursors_last->next = k;
    else
        c->cursors_first = k;
    c->cursors_last = k;
}

void cursor_unlink(qx_memvec_cursor* k)
{
    memvec_chunk* c = k->chunk;
    (k->prev != nullptr ? k->prev->next : c->cursors_first) = k->next;
    (k->next != nullptr ? k->next->prev : c->cursors_last) = k->prev;
    k->prev = k->next = nullptr;
    k->chunk = nullptr;
}

qx_result new_chunk(std::uint64_t length, memvec_chunk** out)
{
    void* item = nullptr;
    qx_result r = qx_mempool_allocate(g_chunks, &item);
    if (qx_failed(r))
        return r;
    *out = new (item) memvec_chunk{nullptr, nullptr, 0, nullptr, length, 0, nullptr, nullptr};
    return qx_success();
}

void insert_before(memvec* v, memvec_chunk* at, memvec_chunk* c)
{
    c->next = at;
    c->prev = at->prev;
    at->prev->next = c;
    at->prev = c;
    if (v->first == at)
        v->first = c;
}

void insert_after(memvec_chunk* at, memvec_chunk* c)
{
    c->prev = at;
    c->next = at->next;
    at->next->prev = c;
    at->next = c;
}

// Moves the cursors of `from` that satisfy `pred` to `to`, lowering their
// offset within chunk by `shift`; the others are lowered by `keep_shift`.
template <class Pred>
void move_cursors(memvec_chunk* from, memvec_chunk* to, Pred pred, std::uint64_t shift,
                  std::uint64_t keep_shift)
{
    qx_memvec_cursor* k = from->cursors_first;
    while (k != nullptr) {
        qx_memvec_cursor* next = k->next;
        if (pred(k)) {
            cursor_unlink(k);
            k->offset_in_chunk -= shift;
            cursor_link(to, k);
        } else {
            k->offset_in_chunk -= keep_shift;
        }
        k = next;
    }
}

bool valid(const qx_memvec_cursor* k)
{
    return k != nullptr && k->in_use != 0 && k->vector != nullptr && k->chunk != nullptr;
}

} // namespace

qx_result qx_memvec_create(std::uint64_t size, qx_memvec_cursor** out)
{
    if (out == nullptr || size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (g_vectors == nullptr || g_chunks == nullptr)
        return qx_error(QX_CODE_UNEXPECTED); // the module "memory vector" is not started
    void* item = nullptr;
    qx_result r = qx_mempool_allocate(g_vectors, &item);
    if (qx_failed(r))
        return r;
    memvec_chunk* c = nullptr;
    r = new_chunk(size, &c);
    if (qx_failed(r)) {
        qx_mempool_deallocate(g_vectors, item);
        return r;
    }
    auto* v = new (item) memvec;
    v->first = c;
    v->size = size;
    c->prev = c->next = c;
    for (qx_memvec_cursor& k : v->cursors)
        k = qx_memvec_cursor{nullptr, nullptr, 0, v, 0, nullptr, 0};
    qx_memvec_cursor* base = &v->cursors[0];
    base->in_use = 1;
    cursor_link(c, base);
    *out = base;
    return qx_success();
}

qx_result qx_memvec_destroy(qx_memvec_cursor* cursor)
{
    if (!valid(cursor))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    memvec* v = cursor->vector;
    memvec_chunk* c = v->first;
    do {
        memvec_chunk* next = c->next;
        if (c->backing != nullptr && c->adopted == 0)
            qx_memory_deallocate_ex(c->type, c->backing);
        qx_mempool_deallocate(g_chunks, c);
        c = next;
    } while (c != v->first);
    qx_mempool_deallocate(g_vectors, v);
    return qx_success();
}

qx_result qx_memvec_offset(qx_memvec_cursor* cursor, std::int64_t delta, qx_memvec_cursor** out)
{
    if (!valid(cursor) || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    memvec* v = cursor->vector;
    // Compare without overflow: target = offset + delta must lie in [0, size).
    std::uint64_t target = 0;
    if (delta < 0) {
        const std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
        if (back > cursor->offset)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        target = cursor->offset - back;
    } else {
        const auto ahead = static_cast<std::uint64_t>(delta);
        if (ahead >= v->size - cursor->offset)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        target = cursor->offset + ahead;
    }
    qx_memvec_cursor* k = nullptr;
    for (qx_memvec_cursor& slot : v->cursors) {
        if (slot.in_use == 0) {
            k = &slot;
            break;
        }
    }
    if (k == nullptr)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    memvec_chunk* c = v->first;
    std::uint64_t start = 0;
    while (target >= start + c->length) {
        start += c->length;
        c = c->next;
    }
    k->in_use = 1;
    k->vector = v;
    k->offset = target;
    k->offset_in_chunk = target - start;
    cursor_link(c, k);
    *out = k;
    return qx_success();
}

void qx_memvec_release_handle(qx_memvec_cursor* cursor)
{
    if (!valid(cursor))
        return;
    cursor_unlink(cursor);
    cursor->in_use = 0;
}

qx_result qx_memvec_chunk(qx_memvec_cursor* cursor, std::uint64_t length)
{
    if (!valid(cursor) || length == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    memvec* v = cursor->vector;
    memvec_chunk* c = cursor->chunk;
    const std::uint64_t split = cursor->offset_in_chunk;
    const bool split_before = split > 0;
    const bool split_after = length < c->length - split;
    if (!split_before && !split_after)
        return qx_success();
    // A chunk with backing stays whole: its bytes and ownership cannot be cut.
    if (c->backing != nullptr)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    memvec_chunk* before = nullptr;
    memvec_chunk* after = nullptr;
    qx_result r = split_before ? new_chunk(split, &before) : qx_success();
    if (qx_succeeded(r) && split_after)
        r = new_chunk(c->length - split - length, &after);
    if (qx_failed(r)) {
        if (before != nullptr)
            qx_mempool_deallocate(g_chunks, before);
        return r;
    }
    if (before != nullptr) {
        insert_before(v, c, before);
        c->length -= split;
        move_cursors(
            c, before, [split](const qx_memvec_cursor* k) { return k->offset_in_chunk < split; }, 0, split);
    }
    if (after != nullptr) {
        insert_after(c, after);
        c->length = length;
        move_cursors(
            c, after, [length](const qx_memvec_cursor* k) { return k->offset_in_chunk >= length; }, length,
            0);
    }
    return qx_success();
}

qx_result qx_memvec_ensure_allocated(qx_memvec_cursor* cursor, std::uint64_t length)
{
    qx_result r = qx_memvec_chunk(cursor, length);
    if (qx_failed(r))
        return r;
    memvec_chunk* c = cursor->chunk;
    if (c->length != length)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (c->backing != nullptr)
        return qx_success();
    void* memory = nullptr;
    r = qx_memory_allocate_ex(QX_MEMTYPE_PROCESS, &memory, length);
    if (qx_failed(r))
        return r;
    c->type = QX_MEMTYPE_PROCESS;
    c->backing = memory;
    c->adopted = 0;
    return qx_success();
}

qx_result qx_memvec_memcpy_or_ref(qx_memtype destination_type, void* destination, qx_memtype source_type,
                                  const void* source, std::uint64_t length)
{
    if (destination_type != QX_MEMTYPE_MEMVEC)
        return qx_memvec_memcpy(destination_type, destination, source_type, source, length);
    auto* k = static_cast<qx_memvec_cursor*>(destination);
    if (!valid(k) || source == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (source_type == QX_MEMTYPE_MEMVEC)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    memvec_chunk* c = k->chunk;
    if (length > c->length - k->offset_in_chunk)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (c->backing != nullptr) {
        if (c->type != QX_MEMTYPE_PROCESS)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        qx_memcpy(static_cast<char*>(c->backing) + k->offset_in_chunk, source, length);
        return qx_success();
    }
    if (k->offset_in_chunk != 0 || length != c->length)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    c->type = source_type;
    c->backing = const_cast<void*>(source); // read only, unless the caller writes through the vector
    c->adopted = 1;
    return qx_success();
}

qx_result qx_memvec_memcpy(qx_memtype destination_type, void* destination, qx_memtype source_type,
                           const void* source, std::uint64_t length)
{
    const bool to_vector = destination_type == QX_MEMTYPE_MEMVEC;
    const bool from_vector = source_type == QX_MEMTYPE_MEMVEC;
    if (!to_vector && !from_vector)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (to_vector && from_vector)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (destination == nullptr || source == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* k = static_cast<const qx_memvec_cursor*>(from_vector ? source : destination);
    if (!valid(k))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const memvec_chunk* c = k->chunk;
    const bool fits = length <= c->length - k->offset_in_chunk;
    if (c->backing == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (to_vector && !fits)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (c->type != QX_MEMTYPE_PROCESS || !fits)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    char* bytes = static_cast<char*>(c->backing) + k->offset_in_chunk;
    if (from_vector)
        qx_memcpy(destination, bytes, length);
    else
        qx_memcpy(bytes, source, length);
    return qx_success();
}

namespace {

// Walks the chunks from the cursor over `length` bytes, calling
// piece(chunk, offset in chunk, done so far, piece length) until it fails.
template <class Piece> qx_result walk(const qx_memvec_cursor* k, std::uint64_t length, Piece piece)
{
    const memvec_chunk* c = k->chunk;
    std::uint64_t off = k->offset_in_chunk;
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t n = std::min(c->length - off, length - done);
        qx_result r = piece(c, off, done, n);
        if (qx_failed(r))
            return r;
        done += n;
        off = 0;
        c = c->next;
    }
    return qx_success();
}

bool fits_from(const qx_memvec_cursor* k, std::uint64_t length)
{
    return length <= k->vector->size - k->offset;
}

} // namespace

qx_result qx_memvec_copy_to_generic(void* destination, qx_memvec_cursor* cursor, std::uint64_t length)
{
    if (!valid(cursor) || (destination == nullptr && length != 0) || !fits_from(cursor, length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return walk(cursor, length,
                [&](const memvec_chunk* c, std::uint64_t off, std::uint64_t done, std::uint64_t n) {
                    if (c->backing == nullptr)
                        return qx_error(QX_CODE_INVALID_ARGUMENT);
                    return qx_memcpy_ex(QX_MEMTYPE_PROCESS, static_cast<char*>(destination) + done, c->type,
                                        static_cast<const char*>(c->backing) + off, n);
                });
}

qx_result qx_memvec_copy_from_generic(qx_memvec_cursor* cursor, const void* source, std::uint64_t length)
{
    if (!valid(cursor) || (source == nullptr && length != 0) || !fits_from(cursor, length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return walk(cursor, length,
                [&](const memvec_chunk* c, std::uint64_t off, std::uint64_t done, std::uint64_t n) {
                    if (c->backing == nullptr)
                        return qx_error(QX_CODE_INVALID_ARGUMENT);
                    return qx_memcpy_ex(c->type, static_cast<char*>(c->backing) + off, QX_MEMTYPE_PROCESS,
                                        static_cast<const char*>(source) + done, n);
                });
}

void qx_memvec_memset(qx_memvec_cursor* cursor, std::uint8_t byte, std::uint64_t length)
{
    if (!valid(cursor) || !fits_from(cursor, length))
        return;
    walk(cursor, length, [&](const memvec_chunk* c, std::uint64_t off, std::uint64_t, std::uint64_t n) {
        if (c->backing != nullptr)
            qx_memset(c->type, static_cast<char*>(c->backing) + off, byte, n);
        return qx_success();
    });
}

std::uint64_t qx_memvec_size(const qx_memvec_cursor* cursor)
{
    return valid(cursor) ? cursor->vector->size : 0;
}

std::uint64_t qx_memvec_position(const qx_memvec_cursor* cursor)
{
    return valid(cursor) ? cursor->offset : 0;
}

qx_result qx_memvec_chunk_at(const qx_memvec_cursor* cursor, qx_memvec_chunk_info* info)
{
    if (!valid(cursor) || info == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const memvec_chunk* c = cursor->chunk;
    *info = qx_memvec_chunk_info{c->backing, c->type, c->length, cursor->offset_in_chunk};
    return qx_success();
}

// ---- module "memory vector" ----

namespace {

qx_result memvec_module_init()
{
    qx_time idle{};
    qx_time_setSeconds(&idle, 60);
    qx_result r = qx_mempool_create("memvecv", k_vector_item, 0, 0, 0, 0, &idle, &g_vectors);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "memvec vector mempool creation failed. Result is %_r (%_z)",
               &r, &r);
        g_vectors = nullptr;
        return r;
    }
    r = qx_mempool_create("memvecc", k_chunk_item, 0, 0, 0, 0, &idle, &g_chunks);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "memvec chunk mempool creation failed. Result is %_r (%_z)",
               &r, &r);
        qx_mempool_destroy(g_vectors);
        g_vectors = nullptr;
        g_chunks = nullptr;
        return r;
    }
    return qx_success();
}

qx_result memvec_module_uninit()
{
    qx_mempool_destroy(g_chunks);
    qx_mempool_destroy(g_vectors);
    g_chunks = nullptr;
    g_vectors = nullptr;
    return qx_success();
}

} // namespace

qx_init_descriptor* qx_memvec_get_init_descriptor()
{
    static qx_init_descriptor d;
    d = {"memory vector", memvec_module_init, memvec_module_uninit, nullptr};
    return &d;
}

qx_result qx_memvec_use()
{
    return qx_init_schedule_module_initialization(qx_memvec_get_init_descriptor());
}
