// kova.util: the file-system utility of pool disks. It answers the probe
// (-p, the volume name) and the GUID (-k) by asking kovabd about the disk;
// repair, verify and the clean check have nothing to do on a disk that
// holds no data and only answer.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "qx/qx_guid.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "vp_bd/vp_bd_lpc.h"

namespace {

// Exit statuses of the file-system utility conventions.
constexpr int kRecognized = -1; // seen as 255
// A process passes on only the low eight bits of its exit status, so -3 reaches the caller as 256
// - 3 = 253, and -4 as 252.
constexpr int kIoSuccess = -3;  // 253
constexpr int kIoFail = -4;     // 252

constexpr std::size_t kNameCapacity = 1024;

// Counts the terminating NUL too, because the kovabd calls are given that length with the text:
// "/dev/sdb" has 8 characters and gives 9.
std::uint32_t length_with_nul(const char* text)
{
    return static_cast<std::uint32_t>(std::strlen(text) + 1);
}

// Standard output receives the bare volume name, with no newline or label, and only after kovabd
// has answered; on failure it stays empty and the status alone tells the caller.
int handle_probe(const char* device)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Probing '%s'", device);
    char name[kNameCapacity] = {};
    qx_result result = qx_lpc_vp_bd_get_diskname(device, length_with_nul(device), name, sizeof name);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING,
                "Failed to get volume name for device '%s'. Result is %_r (%_z)", device, &result, &result);
        return kIoFail;
    }
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Volume name: '%s'", name);
    std::fputs(name, stdout);
    return kRecognized;
}

// Works like the probe, but success is kIoSuccess here and not kRecognized, so a caller must judge
// the status by the option it passed.
int handle_get_guid(const char* device)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Getting GUID '%s'", device);
    QXGUID guid{};
    qx_result result = qx_lpc_vp_bd_get_guid(device, length_with_nul(device), &guid);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING,
                "Failed to get volume guid for device '%s'. Result is %_r (%_z)", device, &result, &result);
        return kIoFail;
    }
    qx_char text[QX_GUID_SIMPLE_SIZE];
    qx_guid_to_string(&guid, text);
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "GUID: %s", text);
    std::fputs(text, stdout);
    return kIoSuccess;
}

// Never contacts kovabd: the device is only logged, so any name gets the same answer. The text
// goes to standard output here, while handle_verify writes it to standard error.
int handle_repair(const char* device)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Repairing '%s'", device);
    std::fputs("This is a Talvek Volume.\n", stdout);
    return kIoSuccess;
}

int handle_verify(const char* device)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Verifying '%s'", device);
    std::fputs("This is a Talvek Volume.\n", stderr);
    return kIoSuccess;
}

// Clean is plain 0, not one of the negative statuses above.
int handle_is_clean(const char* device)
{
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Checking whether '%s' is clean", device);
    return 0;
}

// What run returns becomes the exit status of the process unchanged.
struct Handler {
    const char* option;
    int (*run)(const char* device);
};

// Options are compared whole and in this order, so a new one needs only a row here.
constexpr Handler kHandlers[] = {
    {"-p", handle_probe},    {"-y", handle_repair},   {"-n", handle_verify},
    {"-k", handle_get_guid}, {"-q", handle_is_clean},
};

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fputs("Only root can invoke me\n", stderr);
        return 1;
    }
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);
    qx_log_use("file:///var/log/kova.util.log");
    qx_init();

    // Connects before the option is looked at, so even -y, -n and -q, which ask kovabd nothing,
    // end with 1 when this fails.
    qx_result result = qx_lpc_vp_bd_client_init();
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "qx_lpc_vp_bd_client_init() failed. Result is %_r (%_z)",
                &result, &result);
        qx_cleanup();
        return 1;
    }
    // An option without a device, such as "-p" alone (argc 2), falls through to the unrecognized
    // case; arguments after the device are ignored.
    if (argc >= 3) {
        for (const Handler& handler : kHandlers) {
            if (std::strcmp(argv[1], handler.option) == 0) {
                int status = handler.run(argv[2]);
                // The answer leaves the stdio buffer before the library is taken down.
                std::fflush(stdout);
                qx_cleanup();
                return status;
            }
        }
    }
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Unrecognized invocation:");
    for (int i = 0; i < argc; ++i)
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "  '%s'", argv[i]);
    qx_cleanup();
    return 1;
}
