// A pool of in-memory members driven only through the pool sink's table, the
// way the file-system front end drives it: volume_connect hands out the pool,
// objects are pool-sink handles, extended attributes go through the table
// that get_extension("eattr") hands out.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "ids_and_paths.h"
#include "pool_builder.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_pool.h"
#include "vpcore_testing/memory_member_sink.h"
#include "vpcore_testing/pool_volume_calls.h"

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

inline bool is_code(qx_result r, std::uint32_t code)
{
    return qx_is_code(r, code);
}

// This suite's pool: three members unless a test says otherwise.
struct PoolSetup : PoolLayout {
    PoolSetup()
    {
        guid = the_pool_guid();
        members = members_up_to(3);
    }
};

// Objects go through the pool sink by the calls of PoolVolumeCalls.
class PoolSinkTest : public ::testing::Test, public talvek::vpcore::testing::PoolVolumeCalls {
  protected:
    void SetUp() override { ASSERT_TRUE(qx_succeeded(qx_cp_context_init())); }

    void TearDown() override
    {
        if (sink != nullptr) {
            close_all_and_disconnect();
            stop_pool_core(members, sink, the_pool_guid());
        }
        qx_cp_context_uninit();
    }

    static std::vector<std::uint8_t> descriptor(const PoolSetup& setup, std::uint32_t force = 0)
    {
        PoolLayout layout = setup;
        layout.force = force;
        return pool_descriptor(layout);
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
            EXPECT_EQ(
                qx_cp_vol_properties_decode(properties, properties->record_size, &pool_flags, &type_name),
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

    // The members (ids) that hold `path`, of `ids`.
    std::vector<std::uint32_t> holders(const std::string& path,
                                       std::vector<std::uint32_t> ids = {1, 2, 3}) const
    {
        std::vector<std::uint32_t> out;
        for (auto id : ids)
            if (members.exists(member_id(id), path))
                out.push_back(id);
        return out;
    }

    MemoryMemberSink members;
    qx_cp_sink member_table{};
    vpcore_pool_volume* pool = nullptr;
    std::uint32_t pool_flags = 0; // the properties the pool reported at its last connect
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
