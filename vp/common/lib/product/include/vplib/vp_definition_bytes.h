// A definition file's bytes, read with the size cap every reader of one
// keeps: the store and the import's identity reader.
#pragma once

#include <cstddef>
#include <string>

#include "qx/qx_result.h"

namespace VP {

inline constexpr std::size_t kMaxDefinitionSize = 8u << 20;

// The file's bytes, at most kMaxDefinitionSize (more or not a regular file:
// QX_CODE_INVALID_DEFINITION; unreadable: QX_CODE_UNEXPECTED).
qx_result ReadDefinitionBytes(const std::string& path, std::string* bytes);

} // namespace VP
