// Member descriptors running short. The layer above holds one descriptor
// for each member folder the kernel knows, so a walk of a large tree can
// reach the process's limit; it registers a relief that frees some.
#pragma once

// Asked without waiting when a new descriptor lands at the mark or above
// (answer ignored), and with waiting when an open meets EMFILE: true when
// descriptors may have been freed, and the open is tried once more.
using qx_xkpi_descriptor_relief = bool (*)(bool wait);

// Registers `relief` (null: none). Descriptors are handed out lowest first,
// so one numbered past the mark (an eighth of the limit, at least 64, left
// for open files, listings and connections) asks for it early.
void qx_xkpi_set_descriptor_relief(qx_xkpi_descriptor_relief relief);
