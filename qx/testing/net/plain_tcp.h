// Plain TCP for the baselines of network benchmarks: blocking whole reads
// and writes on a descriptor, and a request-reply server that gives each
// connection a thread of its own. Defined in plain_tcp.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace talvek::testing::net {

// Reads exactly `size` bytes, blocking; false on end of stream or error.
bool read_all(int fd, void* buffer, std::size_t size);
// Writes every byte, blocking (a closed peer is an error, not a signal).
bool write_all(int fd, const void* buffer, std::size_t size);
// Small writes leave at once (no coalescing).
void set_no_delay(int fd);

// Answers one request on `fd`, with `buffer` kept across the connection's
// requests; false ends the connection.
using PlainHandler = std::function<bool(int fd, std::vector<std::uint8_t>& buffer)>;

// The length-prefixed echo: {u32 size, bytes} answered by the same, in one
// write, as the transport writes a frame.
bool echo_length_prefixed(int fd, std::vector<std::uint8_t>& buffer);

// Listens on 127.0.0.1 at a port the system picks and serves each
// connection (no delay set) on its own thread with `handler` until it
// returns false. Serves until the process ends; returns the port, 0 when
// the listener could not be opened.
std::uint16_t start_plain_server(PlainHandler handler, int backlog = 64);

} // namespace talvek::testing::net
