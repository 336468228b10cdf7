// Listeners: one socket context per listened address, each with an accept
// thread that turns incoming connections into pairs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "msg_internal.h"
#include "qx/internal/socket_descriptor.h"

namespace qx_msg {

namespace {

// The accept filter and its context, under their own mutex.
std::mutex g_filter_mutex;
qx_messaging_accept_filter g_filter = nullptr;
void* g_filter_context = nullptr;

bool filter_passes(qx_socket* accepted)
{
    qx_messaging_accept_filter filter = nullptr;
    void* context = nullptr;
    {
        std::lock_guard guard(g_filter_mutex);
        filter = g_filter;
        context = g_filter_context;
    }
    return filter == nullptr || filter(qx_socket_detail::descriptor_of(accepted), context);
}

// Listener ids, under the listener-list mutex.
std::uint64_t g_next_listener_id = 1;
// The listener whose accept thread this is: a call-back on it that stops
// listening must not wait for its own thread to end.
thread_local const Listener* t_accepting = nullptr;

// Bytes of an accepted connection's replies that the system holds unsent.
// Without a bound it holds megabytes, which tiny replies to a peer that does
// not read fill only after a hundred thousand requests; with it, such a peer
// meets the queue's bound (and the send time-out) after a few thousand.
constexpr int kUnsentInSystem = 64 << 10;

void accept_connection(qx_socket* accepted)
{
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    if (qx_failed(qx_socket_get_remote_info(accepted, &ipv4, &port))) {
        qx_socket_destroy(accepted);
        return;
    }
    if (!filter_passes(accepted)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING, "Connection of remote peer %_k / %h_u refused.", ipv4,
               port);
        qx_socket_disconnect(accepted);
        qx_socket_destroy(accepted);
        return;
    }
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Remote peer %_k established connection.", ipv4);
    // Without it the connection only takes longer to bound: not worth refusing.
    setsockopt(qx_socket_detail::descriptor_of(accepted), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentInSystem,
               sizeof kUnsentInSystem);
    Pair* p = nullptr;
    if (qx_failed(pair_add(ipv4, port, true, &p))) {
        qx_socket_disconnect(accepted);
        qx_socket_destroy(accepted);
        return;
    }
    bool started = false;
    {
        std::lock_guard guard(p->lock);
        p->socket = accepted;
        // Closed meanwhile (shut-down, a disconnect of the address): no threads.
        started = !p->closing.load() && qx_succeeded(pair_start_threads_locked(p));
        if (!started) {
            qx_socket_disconnect(accepted);
            pair_fail_locked(p); // freed with its socket once dead
        }
    }
    pair_unref(p);
}

// A pause after a failed accept: running out of descriptors or memory
// passes once connections end, and accept must not spin meanwhile.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The listener is being closed on purpose (listener-list mutex held).
bool closing_locked(const Listener* l)
{
    return l->state == 2 || g.shutting_down.load();
}

bool closing(const Listener* l)
{
    std::lock_guard guard(g.listener_mutex);
    return closing_locked(l);
}

// After a failed accept: false when the listener is being closed. Any other
// failure (no descriptor or memory left, a connection aborted) is logged
// once per episode, and accept is tried again after a pause.
bool retry_accept(const Listener* l, qx_result r, bool* failing)
{
    // Connections that have ended may still hold their descriptors.
    pairs_collect_dead();
    std::unique_lock lock(g.listener_mutex);
    if (closing_locked(l))
        return false;
    if (!*failing) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Cannot accept connection on port %h_u. Result is %_r (%_z). Retrying...", l->port, &r, &r);
        *failing = true;
    }
    g.listener_wake.wait_for(lock, kAcceptRetryPause, [l] { return closing_locked(l); });
    return !closing_locked(l);
}

void accept_thread(void* context)
{
    auto* l = static_cast<Listener*>(context);
    t_accepting = l;
    qx_log_add_thread_tag("MSG_ACPT");
    bool failing = false;
    for (;;) {
        qx_socket* accepted = nullptr;
        qx_result r = qx_socket_accept(l->socket, &accepted);
        if (qx_failed(r)) {
            if (!retry_accept(l, r, &failing))
                break;
            continue;
        }
        if (failing) {
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Accepting connections on port %h_u again.", l->port);
            failing = false;
        }
        if (closing(l)) {
            qx_socket_disconnect(accepted);
            qx_socket_destroy(accepted);
            break;
        }
        accept_connection(accepted);
    }
    qx_socket_destroy(l->socket);
    qx_log_remove_thread_tag();
    std::lock_guard guard(g.listener_mutex);
    for (Listener** at = &g.listeners; *at != nullptr; at = &(*at)->next) {
        if (*at == l) {
            *at = l->next;
            break;
        }
    }
    delete l;
    --g.accept_threads;
    g.listener_wake.notify_all();
}

// Listener-list mutex held.
qx_result listener_create(std::uint32_t ipv4, std::uint16_t port)
{
    qx_socket* socket = nullptr;
    qx_result r = qx_socket_create(&socket);
    if (qx_failed(r))
        return r;
    r = qx_socket_bind(socket, port, ipv4);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Cannot bind socket. Result is %_r (%_z)", &r, &r);
        qx_socket_destroy(socket);
        return r;
    }
    r = qx_socket_listen(socket);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Cannot listen on socket. Result is %_r (%_z)", &r, &r);
        qx_socket_destroy(socket);
        return r;
    }
    auto* l = new (std::nothrow) Listener;
    if (l == nullptr) {
        qx_socket_destroy(socket);
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    l->ipv4 = ipv4;
    l->port = port;
    qx_socket_get_local_port(socket, &l->port); // the port the system chose for port 0
    l->count = 1;
    l->socket = socket;
    l->id = g_next_listener_id++;
    r = qx_thread_start(accept_thread, l);
    if (qx_failed(r)) {
        qx_socket_destroy(socket);
        delete l;
        return r;
    }
    l->next = g.listeners;
    g.listeners = l;
    ++g.accept_threads;
    return qx_success();
}

// Wakes a blocked accept with a connection of our own.
void wake_listener(std::uint32_t ipv4, std::uint16_t port)
{
    qx_socket* socket = nullptr;
    if (qx_failed(qx_socket_create(&socket)))
        return;
    qx_time timeout{};
    qx_time_setMilliseconds(&timeout, QX_MESSAGING_CONNECT_TIMEOUT_MS);
    qx_socket_set_connect_timeout(socket, &timeout);
    if (qx_succeeded(qx_socket_connect(socket, ipv4 != 0 ? ipv4 : INADDR_LOOPBACK, port)))
        qx_socket_disconnect(socket);
    qx_socket_destroy(socket);
}

// Waits, with the listener-list mutex held, until `open_one` finds no
// listener left open, knocking again on one whose wake-up connection went
// astray.
template <typename F> void wait_closed_locked(std::unique_lock<std::mutex>& lock, F open_one)
{
    while (const Listener* l = open_one()) {
        if (g.listener_wake.wait_for(lock, std::chrono::milliseconds(500)) != std::cv_status::timeout)
            continue;
        if ((l = open_one()) == nullptr)
            return;
        std::uint32_t ipv4 = l->ipv4;
        std::uint16_t port = l->port;
        lock.unlock();
        wake_listener(ipv4, port);
        lock.lock();
    }
}

template <typename F> void for_each_address(const qx_messaging_address* addresses, F f)
{
    // No list: every interface at the default port, which on this system
    // means the loopback interface.
    static const qx_messaging_address every[] = {{qx_address_type_tcpv4, 0, 0}, {qx_address_type_end, 0, 0}};
    for (const qx_messaging_address* a = addresses ? addresses : every; a->kind != qx_address_type_end; ++a)
        f(*a);
}

// Servers listen on the loopback interface only: "every interface" means it.
std::uint32_t listen_address(std::uint32_t ipv4)
{
    return ipv4 != 0 ? ipv4 : INADDR_LOOPBACK;
}

bool matches(const Listener& l, const qx_messaging_address& a)
{
    if (l.state != 0 || l.ipv4 != listen_address(a.ipv4))
        return false;
    if (a.kind == qx_address_type_ipv4)
        return g.default_port == 0 || l.port == g.default_port;
    return a.port == 0 || l.port == a.port;
}

} // namespace

qx_result api_listen_enable(const qx_messaging_address* addresses)
{
    CallGuard call;
    qx_result result = qx_success();
    for_each_address(addresses, [&](const qx_messaging_address& a) {
        if (a.kind != qx_address_type_ipv4 && a.kind != qx_address_type_tcpv4) {
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Unknown address type %d", static_cast<int>(a.kind));
            result = qx_error(QX_CODE_UNEXPECTED);
            return;
        }
        std::lock_guard guard(g.listener_mutex);
        for (Listener* l = g.listeners; l != nullptr; l = l->next) {
            if (matches(*l, a)) {
                ++l->count;
                return;
            }
        }
        std::uint16_t port = a.kind == qx_address_type_tcpv4 && a.port != 0 ? a.port : g.default_port;
        result = listener_create(listen_address(a.ipv4), port);
    });
    return result;
}

qx_result api_listen_disable(const qx_messaging_address* addresses)
{
    CallGuard call;
    // The listeners this call leaves without a count: it returns once they
    // are closed.
    std::vector<std::uint64_t> dropped;
    {
        std::lock_guard guard(g.listener_mutex);
        auto drop = [&](Listener* l) {
            if (--l->count == 0)
                dropped.push_back(l->id);
        };
        if (addresses == nullptr) {
            for (Listener* l = g.listeners; l != nullptr; l = l->next)
                if (l->state == 0 && l->count > 0)
                    drop(l);
        } else {
            for_each_address(addresses, [&](const qx_messaging_address& a) {
                for (Listener* l = g.listeners; l != nullptr; l = l->next) {
                    if (matches(*l, a) && l->count > 0) {
                        drop(l);
                        return;
                    }
                }
            });
        }
    }
    listeners_close_unused();
    std::unique_lock lock(g.listener_mutex);
    // One that a listen_enable took up again meanwhile stays open (state 0).
    wait_closed_locked(lock, [&]() -> const Listener* {
        for (const Listener* l = g.listeners; l != nullptr; l = l->next) {
            bool ours = std::find(dropped.begin(), dropped.end(), l->id) != dropped.end();
            if (ours && l->state == 2 && l != t_accepting)
                return l;
        }
        return nullptr;
    });
    return qx_success();
}

void listeners_close_unused()
{
    for (;;) {
        std::uint32_t ipv4 = 0;
        std::uint16_t port = 0;
        {
            std::lock_guard guard(g.listener_mutex);
            Listener* l = g.listeners;
            while (l != nullptr && !(l->count == 0 && l->state == 0))
                l = l->next;
            if (l == nullptr)
                return;
            l->state = 2;
            ipv4 = l->ipv4;
            port = l->port;
            g.listener_wake.notify_all(); // an accept thread pausing after a failure
        }
        wake_listener(ipv4, port);
    }
}

void listeners_shutdown()
{
    {
        std::lock_guard guard(g.listener_mutex);
        for (Listener* l = g.listeners; l != nullptr; l = l->next)
            l->count = 0;
    }
    listeners_close_unused();
    // A listener leaves the list when its accept thread ends.
    std::unique_lock lock(g.listener_mutex);
    wait_closed_locked(lock, [] { return g.listeners; });
}

} // namespace qx_msg

void qx_messaging_set_accept_filter(qx_messaging_accept_filter filter, void* context)
{
    std::lock_guard guard(qx_msg::g_filter_mutex);
    qx_msg::g_filter = filter;
    qx_msg::g_filter_context = context;
}
