// A random-operation data checker: one file and an in-memory model of its
// bytes, a seeded sequence of writes, reads, truncates, fallocates, mapped
// reads and writes, fsyncs and reopens, each checked against the model.
// Defined in io_check.cpp; the `kova_io_check` program wraps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace talvek::kova::testing {

struct IoCheckOptions {
    std::string path; // the file; made anew (truncated) at the start
    std::uint64_t seed = 1;
    std::uint64_t count = 10000;          // operations
    std::uint64_t max_size = 256 * 1024;  // the file never grows past this
    std::uint64_t max_length = 64 * 1024; // of one write, read or range
    bool mapped = true;                   // mapped reads and writes among the operations
    std::uint64_t compare_every = 1000;   // whole-file read-back period (0: only at the end)
    std::size_t history = 20;             // operations printed with a failure
    // Called after each operation with its number and the open descriptor:
    // lets a test meddle with the file behind the checker's back.
    std::function<void(std::uint64_t, int)> after_operation;
};

struct IoCheckResult {
    bool clean = false;
    std::uint64_t done = 0;               // operations carried out
    std::vector<unsigned char> model;     // the bytes the file should hold
    std::vector<std::string> unsupported; // fallocate modes the file system refused
    std::chrono::nanoseconds longest{0};  // the longest operation, as its caller waited
};

// Runs the sequence; a mismatch or failing call prints the seed, the
// operation, the last operations and the first differing offset to `report`
// and stops. The file is left in place.
IoCheckResult run_io_check(const IoCheckOptions& options, std::FILE* report);

} // namespace talvek::kova::testing
