// talvekcli: one pool operation per run, for an administrator at a shell or
// a script. The service does the pool work; the exit status is 0 or 1.
#include <cstdio>
#include <exception>

#include "cli_output.h"
#include "cli_startup.h"
#include "qx/qx_log.h"
#include "vplib/vp_admin_rights.h"

int main(int argc, char** argv)
{
    // Before anything starts: a refused user leaves no trace, not even a log.
    if (!vp_CurrentUserHasAdminRights()) {
        VP_CLI::Print(stderr, "Error - Talvekcommand line utility must be started as an administrator.\n");
        return 1;
    }
    if (!VP_CLI::Initialize()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to initialize environment");
        VP_CLI::Print(stderr, "An unexpected error occurred during initialization.\n");
        return 1;
    }
    int status = 1;
    try {
        status = VP_CLI::main(argc, argv);
    } catch (const std::exception& e) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Caught unhandled exception: %s", e.what());
        VP_CLI::Print(stderr, "Exception occurred: %s.\n", e.what());
    } catch (...) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Caught unhandled exception");
        VP_CLI::Print(stderr, "Unknown exception occurred.\n");
    }
    VP_CLI::Uninitialize();
    return status;
}
