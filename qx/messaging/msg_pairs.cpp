// Pairs: one connection to a peer, its list, connecting, disconnecting,
// disconnect notification and the removal of dead pairs.
#include <malloc.h>

#include <chrono>
#include <optional>
#include <vector>

#include "msg_internal.h"
#include "qx/internal/msg_inline_send.h"
#include "qx/internal/socket_reset.h"

namespace qx_msg {

namespace {

// Pair ids, under the pair-list mutex; process-wide, so an id kept across a
// restart of the module names nothing either.
std::uint64_t g_next_pair_id = 1;

std::atomic<qx_messaging_connection_closed_hook> g_closed_hook{nullptr};

void list_unlink_locked(Pair* p)
{
    (p->prev ? p->prev->next : g.head) = p->next;
    (p->next ? p->next->prev : g.tail) = p->prev;
    p->prev = p->next = nullptr;
}

// Frees a pair nobody uses any more; its queues are empty by then, but a
// leftover item is still completed so that no sender is left waiting.
void pair_destroy(Pair* p)
{
    {
        std::lock_guard guard(p->lock);
        queues_fail_locked(p);
    }
    if (p->socket != nullptr)
        qx_socket_destroy(p->socket);
    delete p;
}

bool dead(const Pair* p)
{
    return p->closing.load() && p->threads.load() == 0 && p->refs.load() == 0;
}

// Takes the dead pairs out of the list (pair-list mutex held).
void collect_dead_locked(std::vector<Pair*>& out)
{
    for (Pair* p = g.head; p != nullptr;) {
        Pair* next = p->next;
        if (dead(p)) {
            list_unlink_locked(p);
            out.push_back(p);
        }
        p = next;
    }
}

void notify_thread(void* context)
{
    auto* p = static_cast<Pair*>(context);
    qx_log_add_thread_tag("MSGNTFDC");
    {
        std::unique_lock lock(p->lock);
        p->state_wake.wait(lock, [p] { return p->threads.load() == 1 && p->active == 0; });
    }
    bool other = !p->connected; // a pair that never connected reports nothing
    if (!other) {
        std::lock_guard guard(g.pair_list_mutex);
        for (Pair* q = g.head; q != nullptr; q = q->next)
            if (q != p && q->ipv4 == p->ipv4 && !q->closing.load())
                other = true;
    }
    if (!other) {
        for (auto& slot : g_receivers) {
            Receivers* r = slot.load(std::memory_order_acquire);
            if (r != nullptr && r->disconnect != nullptr)
                r->disconnect(r->context, p->ipv4);
        }
    }
    // Its threads are done: nothing changes `connected` any more.
    report_closed(p->id, p->connected);
    // What a peer that did not read made us queue was freed, mostly small
    // blocks that the allocator would otherwise keep. A sanitizer's
    // allocator stands in for the C library's, whose arena then is never
    // set up: trimming it from several threads at once crashes.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (p->cut_off)
        malloc_trim(0);
#endif
    qx_log_remove_thread_tag();
    std::lock_guard guard(p->lock);
    pair_thread_done_locked(p);
}

void connect_thread(void* context)
{
    auto* p = static_cast<Pair*>(context);
    qx_log_add_thread_tag("MSG_CONN");
    qx_result r;
    {
        std::unique_lock lock(p->lock);
        r = pair_connect_locked(p, lock);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING,
                   "Failed to async connect to address %_k Result is %_r (%_z)", p->ipv4, &r, &r);
            // The items queued while connecting fail now rather than wait
            // for the next pair to be added.
            pair_fail_locked(p);
        }
    }
    if (qx_failed(r))
        report_closed(p->id, false);
    qx_log_remove_thread_tag();
    pair_unref(p);
}

} // namespace

void report_closed(std::uint64_t id, bool connected)
{
    if (auto hook = g_closed_hook.load(std::memory_order_acquire))
        hook(id, qx_error(connected ? QX_CODE_TCP_CONNECTION : QX_CODE_CONNECTION_REFUSED));
}

qx_result pair_state(std::uint64_t id)
{
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (p->id != id)
            continue;
        std::lock_guard lock(p->lock);
        if (!p->closing.load())
            return qx_success();
        return qx_error(p->connected ? QX_CODE_TCP_CONNECTION : QX_CODE_CONNECTION_REFUSED);
    }
    return qx_error(QX_CODE_TCP_CONNECTION);
}

void pair_thread_done_locked(Pair* p)
{
    p->threads.fetch_sub(1);
    p->state_wake.notify_all();
}

namespace {

Pair* find_open_locked(std::uint32_t ipv4, std::uint16_t port)
{
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (!p->closing.load() && p->ipv4 == ipv4 && (port == 0 || p->port == port)) {
            p->refs.fetch_add(1);
            return p;
        }
    }
    return nullptr;
}

// Finds an open pair (when `find_port` is given) or adds a new one, in one
// hold of the pair-list mutex. The new pair is made only when none is found,
// so a send to a known peer costs no allocation.
qx_result find_or_add(std::uint32_t ipv4, std::optional<std::uint16_t> find_port, std::uint16_t new_port,
                      bool at_head, Pair** out, bool* added)
{
    std::vector<Pair*> dead_pairs;
    {
        std::lock_guard guard(g.pair_list_mutex);
        if (g.shutting_down.load())
            return qx_error(QX_CODE_TCP_CONNECTION);
        if (find_port) {
            if (Pair* found = find_open_locked(ipv4, *find_port)) {
                *out = found;
                *added = false;
                return qx_success();
            }
        }
        auto* p = new (std::nothrow) Pair;
        if (p == nullptr) {
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING, "Failed to create socket entry.");
            return qx_error(QX_CODE_GENERIC);
        }
        p->ipv4 = ipv4;
        p->port = new_port;
        p->id = g_next_pair_id++;
        p->refs = 1;
        collect_dead_locked(dead_pairs);
        if (at_head) {
            p->next = g.head;
            (g.head ? g.head->prev : g.tail) = p;
            g.head = p;
        } else {
            p->prev = g.tail;
            (g.tail ? g.tail->next : g.head) = p;
            g.tail = p;
        }
        *out = p;
        *added = true;
    }
    for (Pair* d : dead_pairs)
        pair_destroy(d);
    return qx_success();
}

} // namespace

Pair* pair_find_connection(std::uint64_t id)
{
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (p->id == id) {
            if (p->closing.load())
                return nullptr;
            p->refs.fetch_add(1);
            return p;
        }
    }
    return nullptr;
}

void pairs_collect_dead()
{
    std::vector<Pair*> dead_pairs;
    {
        std::lock_guard guard(g.pair_list_mutex);
        collect_dead_locked(dead_pairs);
    }
    for (Pair* d : dead_pairs)
        pair_destroy(d);
}

qx_result pair_add(std::uint32_t ipv4, std::uint16_t port, bool at_head, Pair** out)
{
    bool added = false;
    return find_or_add(ipv4, std::nullopt, port, at_head, out, &added);
}

qx_result pair_find_or_add(std::uint32_t ipv4, std::uint16_t port, Pair** out, bool* added)
{
    return find_or_add(ipv4, port, port != 0 ? port : g.default_port, false, out, added);
}

// A failed or closed pair stays in the list, closing, until it is dead and
// the next pair is added (or the module stops): only then is it freed.
void pair_unref(Pair* p)
{
    p->refs.fetch_sub(1);
}

void pair_fail_locked(Pair* p)
{
    p->closing = true;
    if (!p->send_running)
        queues_fail_locked(p);
    p->send_wake.notify_all();
    p->state_wake.notify_all(); // senders waiting for a connect
    p->room_wake.notify_all();
}

void pair_disconnect_locked(Pair* p, std::unique_lock<std::mutex>&)
{
    if (p->closing.load())
        return;
    p->threads.fetch_add(1);
    pair_fail_locked(p);
    if (p->socket != nullptr) {
        std::uint32_t state = qx_socket_get_state(p->socket);
        if (state == QX_SOCKET_CONNECTED || state == QX_SOCKET_ACCEPTED)
            qx_socket_disconnect(p->socket);
        else
            qx_socket_cancel(p->socket); // a connect in progress answers at once
    }
    if (qx_failed(qx_thread_start(notify_thread, p)))
        pair_thread_done_locked(p);
}

void pair_abort_locked(Pair* p, std::unique_lock<std::mutex>& lock)
{
    if (p->closing.load())
        return;
    p->cut_off = true;
    if (p->socket != nullptr && p->connected)
        qx_socket_detail::reset_now(p->socket);
    pair_disconnect_locked(p, lock);
}

qx_result pair_start_threads_locked(Pair* p)
{
    p->threads.fetch_add(2);
    p->send_running = true;
    p->connected = true;
    p->last_write_time = std::chrono::steady_clock::now().time_since_epoch().count();
    if (qx_failed(qx_thread_start_ex(send_thread, QX_THREAD_CLASS_LOW, p))) {
        p->send_running = false;
        p->threads.fetch_sub(2);
        return qx_error(QX_CODE_GENERIC);
    }
    if (qx_failed(qx_thread_start_ex(receive_thread, QX_THREAD_CLASS_NORMAL, p))) {
        p->threads.fetch_sub(1);
        return qx_error(QX_CODE_GENERIC);
    }
    p->state_wake.notify_all(); // senders waiting for the connect
    return qx_success();
}

void call_connect_callbacks(std::uint32_t ipv4)
{
    for (auto& slot : g_receivers) {
        Receivers* r = slot.load(std::memory_order_acquire);
        if (r != nullptr && r->connect != nullptr)
            r->connect(r->context, ipv4);
    }
}

qx_result pair_connect_locked(Pair* p, std::unique_lock<std::mutex>& lock)
{
    qx_socket* socket = nullptr;
    qx_result r = qx_socket_create(&socket);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING, "Failed to create socket entry.");
        return r;
    }
    p->socket = socket;
    qx_time timeout{};
    qx_time_setMilliseconds(&timeout, QX_MESSAGING_CONNECT_TIMEOUT_MS);
    r = qx_socket_set_connect_timeout(socket, &timeout);
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_NOT_IMPLEMENTED))
        return r;
    // The connect runs without the pair lock so that a disconnect or the
    // shut-down can cancel it; the pair is not open for sending until its
    // threads run, and senders only queue.
    lock.unlock();
    r = qx_socket_connect(socket, p->ipv4, p->port);
    lock.lock();
    if (qx_failed(r) || p->closing.load()) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING,
               "Socket connect failed to %_k / %h_u. Putting it into dead state...", p->ipv4, p->port);
        return qx_error(QX_CODE_CONNECTION_REFUSED);
    }
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Socket connected successfully to %_k / %h_u", p->ipv4,
           p->port);
    return pair_start_threads_locked(p);
}

qx_result pair_start_async_connect(Pair* p)
{
    p->refs.fetch_add(1);
    qx_result r = qx_thread_start(connect_thread, p);
    if (qx_failed(r))
        p->refs.fetch_sub(1);
    return r;
}

void pairs_shutdown()
{
    // Disconnect every open pair: their threads end and fail what is queued.
    {
        std::lock_guard guard(g.pair_list_mutex);
        for (Pair* p = g.head; p != nullptr; p = p->next) {
            std::unique_lock lock(p->lock);
            pair_disconnect_locked(p, lock);
        }
    }
    for (;;) {
        Pair* p = nullptr;
        {
            std::lock_guard guard(g.pair_list_mutex);
            p = g.head;
            if (p == nullptr)
                break;
            if (!dead(p)) {
                // A pair still connecting or just added: close it too.
                std::unique_lock lock(p->lock);
                pair_disconnect_locked(p, lock);
                p = nullptr;
            } else {
                list_unlink_locked(p);
            }
        }
        if (p == nullptr)
            qx_thread_sleep_ms(10);
        else
            pair_destroy(p);
    }
}

// ---- Entry points on pairs ----

qx_result api_connect_peer(std::uint32_t ipv4, std::uint16_t port)
{
    CallGuard call;
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Connect peer %_k/%h_u", ipv4, port);
    if (port == 0)
        port = g.default_port;
    Pair* p = nullptr;
    qx_result r = pair_add(ipv4, port, false, &p);
    if (qx_failed(r))
        return r;
    {
        std::unique_lock lock(p->lock);
        r = pair_connect_locked(p, lock);
        if (qx_failed(r))
            pair_fail_locked(p);
    }
    pair_unref(p);
    return r;
}

qx_result api_disconnect_peer(std::uint32_t ipv4)
{
    CallGuard call;
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (p->ipv4 != ipv4)
            continue;
        std::unique_lock lock(p->lock);
        pair_disconnect_locked(p, lock);
    }
    return qx_success();
}

void api_set_disconnect_detection_timeout(std::uint32_t ipv4, const qx_time* timeout)
{
    CallGuard call;
    std::uint64_t ms = 0;
    if (timeout == nullptr || qx_failed(qx_time_getMilliseconds(timeout, &ms)) || ms == 0 || ms > 0xFFFFFFFFu)
        return;
    auto t = static_cast<std::uint32_t>(ms);
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Setting disconnection timeout for address %_k to %d msec..",
           ipv4, static_cast<int>(t));
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (p->ipv4 != ipv4 || p->closing.load())
            continue;
        std::lock_guard lock(p->lock);
        // Longer at once, so this side does not give up while negotiating.
        if (t > p->disconnect_ms.load())
            p->disconnect_ms = t;
        queue_system_locked(p, MSG_SYSTEM_SET_DISCONNECT_TIMEOUT, t);
    }
}

qx_result api_get_peer_stats(std::uint32_t ipv4, qx_messaging_peer_stats* out)
{
    CallGuard call;
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        if (p->ipv4 != ipv4 || p->closing.load())
            continue;
        out->bytes_sent = p->bytes_sent.load();
        out->messages_sent = p->messages_sent.load();
        out->bytes_received = p->bytes_received.load();
        out->messages_received = p->messages_received.load();
        return qx_success();
    }
    return qx_error(QX_CODE_NOT_FOUND);
}

} // namespace qx_msg

void qx_messaging_set_connection_closed_hook(qx_messaging_connection_closed_hook hook)
{
    qx_msg::g_closed_hook.store(hook, std::memory_order_release);
}

qx_result qx_messaging_connection_state(std::uint64_t connection)
{
    return qx_msg::pair_state(connection);
}
