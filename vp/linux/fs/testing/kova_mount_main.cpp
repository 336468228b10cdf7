// kova_mount: mounts a pool through kova's control socket.
//   kova_mount [--pool N] <mount point> <source> <member path>...
// The pool and member GUIDs are fixed test values (pool 0xA5.., member n:
// n..); --pool N (1 to 15) gives pool N its own GUIDs, so several pools can
// be mounted side by side.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova_testing/kova_client.h"

int main(int argc, char** argv)
{
    int pool = 0;
    if (argc > 2 && std::strcmp(argv[1], "--pool") == 0) {
        pool = std::atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || pool < 0 || pool > 15) {
        std::fputs("usage: kova_mount [--pool N] <mount point> <source> <member path>...\n", stderr);
        return 2;
    }
    vpcore_pool_outline outline;
    std::memset(outline.pool_guid.bytes, 0xA5, 16);
    outline.pool_guid.bytes[15] = static_cast<std::uint8_t>(0xA5 ^ pool);
    outline.name = "Pool";
    for (int i = 3; i < argc; ++i) {
        vpcore_member_outline member;
        std::memset(member.guid.bytes, i - 2, 16);
        member.guid.bytes[15] = static_cast<std::uint8_t>(((i - 2) & 0x0F) | (pool << 4));
        member.mount_path = argv[i];
        member.priority = static_cast<std::uint32_t>(i - 2);
        outline.members.push_back(member);
    }
    kova_mount_request request;
    std::uint32_t error = 0;
    if (qx_failed(talvek::kova::testing::pool_request(outline, argv[1], argv[2], KOVA_MOUNT_OPERATION_MOUNT,
                                                      &request)) ||
        qx_failed(talvek::kova::testing::send_request(request, &error))) {
        std::fputs("kova_mount: kova did not answer\n", stderr);
        return 1;
    }
    if (error != 0) {
        std::fprintf(stderr, "kova_mount: %s\n", std::strerror(static_cast<int>(error)));
        return 1;
    }
    return 0;
}
