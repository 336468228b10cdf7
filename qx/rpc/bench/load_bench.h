// The RPC server under load, in a process of its own: see load_bench.cpp.
#pragma once

// The first argument that makes this program the load server.
inline constexpr const char* kLoadServerFlag = "--load-server";

// Runs the load server (RPC echo server and plain TCP echo server) until its
// standard input ends; its ports go to standard output.
int load_server_main();

// The table of load results against the plain TCP baseline.
void print_load_ratios();
