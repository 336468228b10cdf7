// A pool of in-memory members driven only through the pool sink's table, the
// way the file-system front end drives it: volume_connect hands out the pool,
// objects are pool-sink handles, extended attributes go through the table
// that get_extension("eattr") hands out.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ids_and_paths.h"
#include "pool_builder.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore_pool.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vpcore::test::pool_sink {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemberId;
using talvek::vpcore::testing::MemberOptions;
using talvek::vpcore::testing::MemoryMemberSink;
using talvek::vpcore::testing::ObjectKind;
using talvek::vpcore::testing::SinkOp;

inline const qx_cp_handle kNoObject = qx_g_handle_invalid_value;

using talvek::vpcore::test::cp;
using talvek::vpcore::test::guid_of;

inline QXGUID the_pool_guid()
{
    return filled_guid(0xA5);
}

inline bool is_code(qx_result r, std::uint32_t code) { return qx_is_code(r, code); }

// This suite's pool: three members unless a test says otherwise.
struct PoolSetup : PoolSpec {
    PoolSetup()
    {
        guid = the_pool_guid();
        members = members_up_to(3);
    }
};

class PoolSinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qx_succeeded(qx_cp_context_init())); }

    void TearDown() override
    {
        if (sink != nullptr) {
            for (const auto& h : open_) {
                EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h)));
            }
            open_.clear();
            if (volume != nullptr) {
                EXPECT_EQ(qx_cp_volume_disconnect(sink, volume, nullptr), qx_success());
            }
            stop_pool_core(members, sink, the_pool_guid());
        }
        qx_cp_context_uninit();
    }

    static std::vector<std::uint8_t> descriptor(const PoolSetup& setup, std::uint32_t force = 0)
    {
        PoolSpec spec = setup;
        spec.force = force;
        return pool_descriptor(spec);
    }

    // Members of the setup (plus `spare` ids served but not in the pool),
    // the pool core on them, the pool registered and connected through the
    // pool sink.
    void build(const PoolSetup& setup = {}, const std::vector<std::uint32_t>& spare = {})
    {
        start_pool_core(members, member_table, &sink, setup, spare);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(connect(), qx_success());
        pool = static_cast<vpcore_pool_volume*>(volume);
    }

    qx_result connect()
    {
        const QXGUID g = the_pool_guid();
        const MemberId machine = member_id(777);
        qx_cp_vol_properties* properties = nullptr;
        qx_result r = qx_cp_volume_connect(sink, g.bytes, nullptr, machine.data(), &volume, &properties);
        if (properties != nullptr) {
            const qx_char* type_name = nullptr;
            EXPECT_EQ(qx_cp_vol_properties_decode(properties, properties->record_size, &pool_flags, &type_name),
                      qx_success());
        }
        qx_memory_deallocate(properties);
        return r;
    }

    qx_result remount(const PoolSetup& setup, std::uint32_t force = 0)
    {
        const QXGUID g = the_pool_guid();
        return qx_vpcore_set_pool_content(sink, &g, descriptor(setup, force));
    }

    // ---- Objects through the pool sink ----
    // Opens a path from the root ("" the root), or a name under `parent`.
    qx_result open(const std::string& path, qx_cp_handle* handle, std::uint32_t flags = QX_CP_OPEN_READ_WRITE,
                   qx_cp_handle parent = kNoObject, qx_cp_context call = nullptr)
    {
        const std::string name = qx_cp_handle_is_null(parent) ? cp(path) : path;
        *handle = kNoObject;
        qx_result r = qx_cp_open(sink, volume, call, path.empty() ? nullptr : name.c_str(), flags, handle, parent);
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

    qx_result create(const std::string& path, std::uint32_t kind = QX_CP_OBJECT_FILE, qx_cp_context call = nullptr)
    {
        return qx_cp_create(sink, volume, call, cp(path).c_str(), kind, kNoObject);
    }

    qx_result write(const qx_cp_handle& h, const std::string& data, std::uint64_t offset = 0)
    {
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()), data.size()};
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
            if (count == 0 || is_code(r, QX_CODE_NO_MORE_ENTRIES))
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

    qx_result get_attr(const qx_cp_handle& h, qx_cp_attr_info* info, std::string* name = nullptr)
    {
        qx_cp_attr* record = nullptr;
        qx_result r = qx_cp_get_attr(sink, volume, nullptr, &record, h);
        if (qx_succeeded(r)) {
            std::uint64_t size = 0;
            EXPECT_EQ(qx_cp_attr_decode(record, record->record_size, info, &size), qx_success());
            if (name != nullptr)
                *name = info->name ? info->name : "";
            info->name = nullptr;
        }
        qx_memory_deallocate(record);
        return r;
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

    // The members (ids) that hold `path`, of `ids`.
    std::vector<std::uint32_t> holders(const std::string& path, std::vector<std::uint32_t> ids = {1, 2, 3}) const
    {
        std::vector<std::uint32_t> out;
        for (auto id : ids)
            if (members.exists(member_id(id), path))
                out.push_back(id);
        return out;
    }

    MemoryMemberSink members;
    qx_cp_sink member_table{};
    qx_cp_sink* sink = nullptr; // the pool sink
    qx_cp_volume_handle volume = nullptr;
    vpcore_pool_volume* pool = nullptr;
    std::uint32_t pool_flags = 0; // the properties the pool reported at its last connect

private:
    std::vector<qx_cp_handle> open_;
};

// A call context that frees itself.
class CallContext {
public:
    CallContext() { EXPECT_TRUE(qx_succeeded(qx_cp_context_create(&context_))); }
    ~CallContext() { qx_cp_context_destroy(context_); }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
    qx_cp_context get() const { return context_; }

private:
    qx_cp_context context_ = nullptr;
};

} // namespace talvek::vpcore::test::pool_sink
