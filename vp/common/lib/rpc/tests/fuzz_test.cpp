// Every stub driven with truncated, oversized and random requests: it either
// answers or refuses with QX_CODE_MARSHALING (QX_CODE_SERVER_MARSHALING for the hand-built ones), and never
// reads outside the request (run under ASan/UBSan).
#include <random>

#include "op_harness.h"

namespace rpc_harness {
namespace {

bool acceptable(qx_result r)
{
    return qx_succeeded(r) || is_code(r, QX_CODE_MARSHALING) || is_code(r, QX_CODE_SERVER_MARSHALING);
}

// Runs a stub on `size` bytes of an RPC buffer the caller filled (no copy).
template <std::uint32_t Id> qx_result run_in_place(void* context, void* input, std::uint32_t size)
{
    void* output = nullptr;
    std::uint32_t output_size = 0;
    qx_result r = Stub<Id>::run(context, nullptr, size != 0 ? input : nullptr, size, nullptr, 0, &output,
                                &output_size, nullptr, nullptr, nullptr);
    qx_rpc_memory_deallocate(output);
    return r;
}

TEST_F(ServiceRpcTest, StubsSurviveTruncatedOversizedAndRandomRequests)
{
    vp_service_bodies bodies = fake_bodies();
    std::mt19937_64 random(20261212);
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        SCOPED_TRACE(Op<Id>::name);
        Fake<Id>::reset(Mode::Distinct, qx_success());
        const Bytes valid = request_bytes<Id>();
        for (std::size_t cut = 0; cut < valid.size(); ++cut)
            EXPECT_TRUE(acceptable(run_stub<Id>(&bodies, Bytes(valid.begin(), valid.begin() + cut)))) << cut;

        // Huge lengths wherever a length or a handle may stand.
        for (std::uint64_t huge : {std::uint64_t{~0ull}, std::uint64_t{1ull << 63},
                                   std::uint64_t{(1ull << 32) + 3}, std::uint64_t{valid.size()}}) {
            for (std::size_t at = 0; at + 8 <= valid.size() + 8; at += 4) {
                Bytes bytes = valid;
                bytes.resize(std::max(bytes.size(), at + 8));
                for (int k = 0; k < 8; ++k)
                    bytes[at + k] = static_cast<std::uint8_t>(huge >> (8 * k));
                EXPECT_TRUE(acceptable(run_stub<Id>(&bodies, bytes)));
            }
        }
        for (int round = 0; round < 64; ++round) {
            Bytes bytes(random() % 97);
            for (auto& byte : bytes)
                byte = static_cast<std::uint8_t>(random());
            // Some with a plausible small length up front.
            if (round % 4 == 0 && bytes.size() >= 8)
                bytes[0] = static_cast<std::uint8_t>(bytes.size() - 8),
                std::fill(bytes.begin() + 1, bytes.begin() + 8, 0);
            EXPECT_TRUE(acceptable(run_stub<Id>(&bodies, bytes)));
        }
    });
}

TEST_F(ServiceRpcTest, StubsSurviveA64MiBRequest)
{
    vp_service_bodies bodies = fake_bodies();
    constexpr std::uint32_t size = 64u << 20;
    void* input = nullptr;
    ASSERT_EQ(qx_rpc_memory_allocate(&input, size), qx_success());
    auto* bytes = static_cast<std::uint8_t*>(input);
    // One huge string (its NUL at the very end), then nothing else.
    std::memset(bytes, 'A', size);
    bytes[size - 1] = 0;
    qx_put_le64(bytes, size - 8);
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        SCOPED_TRACE(Op<Id>::name);
        Fake<Id>::reset(Mode::Distinct, qx_success());
        EXPECT_TRUE(acceptable(run_in_place<Id>(&bodies, input, size)));
    });
    // Every byte 0xFF: huge lengths, bad bools, a 64 MiB string without its NUL.
    std::memset(bytes, 0xFF, size);
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        EXPECT_TRUE(is_code(run_in_place<Id>(&bodies, input, size), QX_CODE_MARSHALING) ||
                    is_code(run_in_place<Id>(&bodies, input, size), QX_CODE_SERVER_MARSHALING))
            << Op<Id>::name;
    });
    qx_rpc_memory_deallocate(input);
}

TEST(Marshal, TableReaderSurvivesRandomAndHugeLengths)
{
    std::mt19937_64 random(7);
    Bytes buffer(3 * 1312);
    for (int round = 0; round < 2000; ++round) {
        for (auto& byte : buffer)
            byte = static_cast<std::uint8_t>(random());
        const std::uint64_t n = round % 3 == 0 ? random() : random() % (buffer.size() + 16);
        qx_put_le64(buffer.data(), n);
        if (round % 2 == 0)
            qx_put_le32(buffer.data() + 8, static_cast<std::uint32_t>(random() % 4));
        const std::size_t available = random() % (buffer.size() + 1);
        const QX_VP_VOLUMES_INFO_TABLE* table = nullptr;
        const char* end = VP::Unpack(reinterpret_cast<const char*>(buffer.data()), available, table);
        if (end != nullptr) {
            ASSERT_LE(end, reinterpret_cast<const char*>(buffer.data()) + available);
            ASSERT_EQ(n, table == nullptr ? 0 : qx_vp_volume_table_size(qx_get_le32(buffer.data() + 8)));
        }
    }
}

} // namespace
} // namespace rpc_harness
