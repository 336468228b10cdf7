// qx_qsort: the pool file system's sort.
//
// A selection sort with a fixed, documented order on ties: member order
// and merged listings depend on it, so it must not be replaced by a
// general-purpose sort. For each position, the smallest remaining element
// is found by comparing each later element (first argument) with the
// current smallest (second argument); only a negative answer makes it the
// new smallest, so the earliest of equal smallest elements is chosen. It is
// then swapped into the position, which does not keep the order of equal
// elements. Quadratic, no allocation: it serves small arrays.
#pragma once

#include <cstddef>

typedef int (*qx_qsort_compare)(const void* a, const void* b);

void qx_qsort(void* base, std::size_t count, std::size_t element_size, qx_qsort_compare compare);
