// The engine's shared vocabulary: the run's return codes, the construction
// exception and the policy numbers.
#pragma once

#include <cstdint>
#include <exception>

namespace VP_OPT {

// The result of a run and of every step inside it.
enum OptimizeReturnCode : std::int32_t {
    OPT_SUCCESS = 0,
    OPT_USER_ABORT = 1,
    OPT_NOTHING_TO_MOVE = 2,
    OPT_GENERAL_ERROR = 3,
    OPT_CLEANUP_FAILED = 4,
    OPT_INVALID_ARGUMENT = 5,
    OPT_MEMBERS_MISSING = 6,
    OPT_MEMBER_SETTINGS = 7,
    OPT_POOL_SETTINGS = 8,
    OPT_NO_MORE_ENTRIES = 9,
    OPT_NO_SUCH_ENTRY = 10,
    OPT_NOT_ENOUGH_SPACE = 11,
    OPT_OVERFLOW = 12,
    OPT_UNDERFLOW = 13,
    OPT_MOVES_INCOMPLETE = 14,
    OPT_BAD_ITERATION_TYPE = 15,
    OPT_CANNOT_HARMONIZE = 16,
    OPT_NO_MORE_BLOCKS = 17,
    OPT_NOT_POSSIBLE = 18,
    OPT_AMBIGUOUS_FILE = 19,
    OPT_UNDETERMINED_MOD_TIME = 20,
    OPT_CANNOT_OPEN_FOLDER = 21,
    OPT_FOLDER_NOT_LOCKABLE = 22,
    OPT_DATABASE_ERROR = 23,
    OPT_OUT_OF_MEMORY = 24,
    OPT_LIST_CONTENTS_ERROR = 25,
    OPT_INEXISTANT_ROOT = 26,
    OPT_UNEXPECTED_ERROR = 27,
    OPT_NOT_IMPLEMENTED = 28,
};

// Thrown only by the construction of the pool image and its index.
class ConstructionError : public std::exception {
  public:
    explicit ConstructionError(OptimizeReturnCode code) : m_code(code) {}
    ~ConstructionError() override = default;
    OptimizeReturnCode GetCode() const { return m_code; }

  private:
    OptimizeReturnCode m_code;
};

enum PolicyType : std::int32_t {
    POLICY_NONE = 0,
    POLICY_FILL_UP = 1,
    POLICY_HARMONIZE = 2,
    POLICY_FILE_TYPE = 3,
    POLICY_LAST_MODIFIED = 4,
};

} // namespace VP_OPT
