// qx_cp_context: the per-call context, a small dictionary of u32 keys and
// values that travels with one sink call (or lives with one mount).
//
// Keys 0x40000000 to 0x7FFFFFFF are custom keys, keys below are system keys
// (cp/qx_cp_sink.h lists those in use); keys from 0x80000000 up are stored
// but neither counted nor enumerated.
//
// Values of at most 8 bytes are stored inline. Larger values are kept by
// reference when the copy flag is clear (the caller keeps that memory alive
// until the key is dropped or the context destroyed), or copied into the
// context's data containers when it is set.
//
// Dictionaries and data containers come from two item pools made by
// qx_cp_context_init, so a call does not reach the allocator for them. The
// pools wait when they are full; they are sized above the most contexts the
// file-system process can hold at once (every file-system thread of every
// mount inside a call, plus one long-lived context per mount), so a busy
// mount never waits for a context.
//
// A dictionary has no lock: one thread fills it; once filled it may be read
// by any number of threads at once.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

struct qx_cp_dict;
typedef qx_cp_dict* qx_cp_context;

inline constexpr std::uint32_t QX_CP_CONTEXT_SLOTS = 166;
inline constexpr std::uint32_t QX_CP_CONTEXT_CUSTOM_KEY_FIRST = 0x40000000u;
inline constexpr std::uint32_t QX_CP_CONTEXT_CUSTOM_KEY_LAST = 0x7FFFFFFFu;

// Pool sizing for qx_cp_context_init. The file-system bridge runs at most
// QX_CP_CONTEXT_MAX_FS_THREADS threads per mount and QX_CP_CONTEXT_MAX_MOUNTS
// mounts; one call holds at most QX_CP_CONTEXT_PER_CALL contexts at once.
inline constexpr std::uint32_t QX_CP_CONTEXT_MAX_FS_THREADS = 32;
inline constexpr std::uint32_t QX_CP_CONTEXT_MAX_MOUNTS = 64;
inline constexpr std::uint32_t QX_CP_CONTEXT_PER_CALL = 2;

// The pool maximum for a given bound of threads (over all mounts) and mounts:
// every thread holding QX_CP_CONTEXT_PER_CALL contexts, one per mount, and a
// margin of one step.
constexpr std::uint32_t qx_cp_context_pool_limit(std::uint32_t fs_threads, std::uint32_t mounts)
{
    return fs_threads * QX_CP_CONTEXT_PER_CALL + mounts + 10;
}

// Creates both item pools ("qx_cpcont_dict", "qx_cpcont_data") sized for
// QX_CP_CONTEXT_MAX_FS_THREADS per mount and QX_CP_CONTEXT_MAX_MOUNTS mounts.
// When the second pool fails the first is destroyed again.
qx_result qx_cp_context_init();
// The same with explicit bounds: the most file-system threads over all
// mounts together, and the most mounts.
qx_result qx_cp_context_init_ex(std::uint32_t fs_threads, std::uint32_t mounts);
// Destroys both pools (every context must be destroyed before).
void qx_cp_context_uninit();

// A dictionary with all slots free. On failure *context is not written.
qx_result qx_cp_context_create(qx_cp_context* context);
// Frees the data containers and gives the dictionary back; values kept by
// reference are not touched. A null context is ignored.
void qx_cp_context_destroy(qx_cp_context context);

// Stores the value in the first free slot: inline when size <= 8, else
// copied (copy flag non-zero) or by reference (copy flag 0). Failure QX_CODE_GENERIC
// when all 166 slots are occupied. Setting a key twice fills two slots.
qx_result qx_cp_context_set(qx_cp_context context, std::uint32_t key, const void* value, std::uint64_t size,
                            std::uint32_t copy);
// 1 with the value's address and size when the key is present (the first
// slot with it), 0 when not. For an inline value the address is that of the
// slot's own value field, valid while the key stays set.
std::uint32_t qx_cp_context_get(qx_cp_context context, std::uint32_t key, void** value, std::uint64_t* size);
// Frees the first slot with the key; nothing when absent.
void qx_cp_context_drop(qx_cp_context context, std::uint32_t key);
// Occupied slots with a key below 0x40000000.
std::uint32_t qx_cp_context_get_system_entry_count(qx_cp_context context);

typedef void (*qx_cp_context_enum_callback)(void* user, std::uint32_t key, void* value, std::uint64_t size);
// Calls back for each occupied slot with a custom key, in slot order.
void qx_cp_context_enum_custom_entries(qx_cp_context context, void* user,
                                       qx_cp_context_enum_callback callback);

// Convenience for presence-only keys (the empty string, size 1) and
// NUL-terminated texts kept by reference (size = length + 1).
qx_result qx_cp_context_set_flag(qx_cp_context context, std::uint32_t key);
// Whether the key is set; false for no context.
bool qx_cp_context_has(qx_cp_context context, std::uint32_t key);
qx_result qx_cp_context_set_string(qx_cp_context context, std::uint32_t key, const char* text);
