// A pool volume driven only through the pool sink's table, the way the
// file-system front end drives it: the calls the pool suites make on it
// (paths "a/b" from the root, or a name under an open folder), with every
// handle they open remembered so the end of a test closes what is left.
// Used by the pool-core suites over the in-memory members and by the suite
// over real members.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"

namespace talvek::vpcore::testing {

// "a/b" -> a 0x01 b, the sink's separator form; "" stays empty (the root).
inline std::string cp(const std::string& path)
{
    std::string out = path;
    for (auto& c : out)
        if (c == '/')
            c = '\x01';
    return out;
}

class PoolVolumeCalls {
  public:
    static inline const qx_cp_handle kNoObject = qx_g_handle_invalid_value;

    // Opens a path from the root ("" the root), or a name under `parent`.
    qx_result open(const std::string& path, qx_cp_handle* handle, std::uint32_t flags = QX_CP_OPEN_READ_WRITE,
                   qx_cp_handle parent = kNoObject, qx_cp_context call = nullptr)
    {
        const std::string name = qx_cp_handle_is_null(parent) ? cp(path) : path;
        *handle = kNoObject;
        qx_result r =
            qx_cp_open(sink, volume, call, path.empty() ? nullptr : name.c_str(), flags, handle, parent);
        if (qx_succeeded(r))
            open_.push_back(*handle);
        return r;
    }

    qx_cp_handle must_open(const std::string& path, std::uint32_t flags = QX_CP_OPEN_READ_WRITE)
    {
        qx_cp_handle h;
        qx_result r = open(path, &h, flags);
        EXPECT_TRUE(qx_succeeded(r)) << "open " << path << ": " << std::hex << r;
        return h;
    }

    void close(const qx_cp_handle& h)
    {
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->object == h.object) {
                open_.erase(it);
                break;
            }
        }
        EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h)));
    }

    qx_result create(const std::string& path, std::uint32_t kind = QX_CP_OBJECT_FILE,
                     qx_cp_context call = nullptr)
    {
        return qx_cp_create(sink, volume, call, cp(path).c_str(), kind, kNoObject);
    }

    qx_result write(const qx_cp_handle& h, const std::string& data, std::uint64_t offset = 0)
    {
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()),
                            data.size()};
        return qx_cp_write(sink, volume, nullptr, offset, &buffer, h);
    }

    // The whole content (up to 4 KiB), read into memory the sink allocates.
    std::string read(const qx_cp_handle& h, qx_result* result = nullptr)
    {
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, 0, 4096};
        std::uint64_t got = 0;
        qx_result r = qx_cp_read(sink, volume, nullptr, 0, &buffer, &got, h);
        if (result != nullptr)
            *result = r;
        std::string out;
        if (buffer.address != 0) {
            out.assign(reinterpret_cast<const char*>(buffer.address), got);
            qx_memory_deallocate(reinterpret_cast<void*>(buffer.address));
        }
        return out;
    }

    // The names an open folder lists from its position on, batch by batch.
    std::vector<std::string> list_open(const qx_cp_handle& h, qx_result* result = nullptr)
    {
        std::vector<std::string> names;
        qx_result r = qx_success();
        for (int guard = 0; guard < 1000; ++guard) {
            std::uint32_t count = 2; // small batches: the position must carry over
            std::uint64_t size = 0;
            void* buffer = nullptr;
            r = qx_cp_enumerate(sink, volume, nullptr, &count, &size, &buffer, h);
            if (qx_failed(r))
                break;
            std::uint64_t offset = 0;
            qx_cp_attr_info info{};
            while (qx_cp_attr_next(buffer, size, &offset, &info) == qx_success())
                names.emplace_back(info.name ? info.name : "");
            qx_memory_deallocate(buffer);
            if (count == 0 || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES))
                break;
        }
        if (result != nullptr)
            *result = r;
        return names;
    }

    // The names of a folder as the pool lists them.
    std::vector<std::string> list(const std::string& path, qx_result* result = nullptr)
    {
        qx_cp_handle h;
        qx_result r = open(path, &h, QX_CP_OPEN_READ);
        if (qx_failed(r)) {
            if (result != nullptr)
                *result = r;
            return {};
        }
        auto names = list_open(h, result);
        close(h);
        return names;
    }

    qx_result remove(const std::string& path)
    {
        qx_cp_handle h;
        qx_result r = open(path, &h);
        if (qx_failed(r))
            return r;
        r = qx_cp_remove(sink, volume, nullptr, h);
        close(h);
        return r;
    }

    // Closes every handle still open and disconnects the volume.
    void close_all_and_disconnect()
    {
        for (const auto& h : open_) {
            EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h)));
        }
        open_.clear();
        if (volume != nullptr) {
            EXPECT_EQ(qx_cp_volume_disconnect(sink, volume, nullptr), qx_success());
        }
    }

    qx_cp_sink* sink = nullptr; // the pool sink
    qx_cp_volume_handle volume = nullptr;

  private:
    std::vector<qx_cp_handle> open_;
};

} // namespace talvek::vpcore::testing
