// Linked into talvekd_answer_kill, a talvekd for tests: it dies (SIGKILL,
// nothing cleaned up) once the body of the operation whose number the file
// "answer-kill" of the run folder holds has run, before its answer leaves.
// The file is removed first, so a service started again serves normally.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/paths.h"
#include "vplib_rpc_testing/answer_hook.h"

namespace {

void die_before_answering(std::uint32_t operation)
{
    const std::string armed = talvek::path_of(talvek::PathKind::Run, "answer-kill");
    std::uint32_t wanted = 0;
    if (!(std::ifstream(armed) >> wanted) || wanted != operation)
        return;
    ::unlink(armed.c_str());
    ::kill(::getpid(), SIGKILL);
}

const bool installed = (talvek::vplib::testing::set_answer_hook(&die_before_answering), true);

} // namespace
