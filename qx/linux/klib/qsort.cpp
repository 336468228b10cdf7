// The selection sort whose order on ties the pool core relies on.
#include "qx/qx_qsort.h"

#include <cstring>

namespace {

// Swaps two elements through a small stack buffer, piece by piece, so that
// elements of any size need neither an allocation nor a large stack frame.
void swap_elements(unsigned char* a, unsigned char* b, std::size_t size)
{
    unsigned char temporary[64];
    while (size > 0) {
        const std::size_t piece = size < sizeof temporary ? size : sizeof temporary;
        std::memcpy(temporary, a, piece);
        std::memcpy(a, b, piece);
        std::memcpy(b, temporary, piece);
        a += piece;
        b += piece;
        size -= piece;
    }
}

} // namespace

void qx_qsort(void* base, std::size_t count, std::size_t element_size, qx_qsort_compare compare)
{
    if (base == nullptr || compare == nullptr || element_size == 0 || count < 2)
        return;
    auto* elements = static_cast<unsigned char*>(base);
    for (std::size_t position = 0; position + 1 < count; ++position) {
        std::size_t smallest = position;
        for (std::size_t later = position + 1; later < count; ++later) {
            if (compare(elements + later * element_size, elements + smallest * element_size) < 0)
                smallest = later;
        }
        if (smallest != position)
            swap_elements(elements + position * element_size, elements + smallest * element_size,
                          element_size);
    }
}
