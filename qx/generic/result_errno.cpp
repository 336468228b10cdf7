// Two-way mapping between host errno values (Linux numbers) and results.
// Keyed by symbolic names; the two directions are deliberately not inverse.
#include <cerrno>

#include "qx/qx_result.h"

// Translates failures between errno numbers and results with two hand-written switches that share
// no state. The way in folds related errnos into one internal code and wraps unlisted ones with
// their number. The way back picks one errno per internal code, so a round trip can change the
// value: ENETUNREACH becomes QX_CODE_NETWORK and returns as ENETDOWN.
qx_result qx_errno_to_result(int error_number)
{
    switch (error_number) {
    case 0:
        return qx_success();
    case EPERM:
        return qx_error(QX_CODE_ACCESS_DENIED);
    case ENOENT:
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    case EIO:
        return qx_error(QX_CODE_IO_ERROR);
    case ENOMEM:
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    case EBUSY:
        return qx_error(QX_CODE_BUSY);
    case EEXIST:
        return qx_error(QX_CODE_ALREADY_EXISTS);
    case ENOSPC:
        return qx_error(QX_CODE_NO_SPACE);
    case EPIPE:
    case ECONNRESET:
        return qx_error(QX_CODE_REMOTE_CLOSED);
    case ERANGE:
    case ENOBUFS:
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    // EWOULDBLOCK has the same value on Linux, so adding it as a case would be a duplicate label
    // and fail to compile.
    case EAGAIN:
        return qx_error(QX_CODE_WOULD_BLOCK);
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
        return qx_error(QX_CODE_NETWORK);
    case ETIMEDOUT:
        return qx_error(QX_CODE_TIMEOUT);
    case ECONNREFUSED:
        return qx_error(QX_CODE_CONNECTION_REFUSED);
    case EHOSTDOWN:
        return qx_error(QX_CODE_REMOTE_DOWN);
    case ENOTEMPTY:
        return qx_error(QX_CODE_DIRECTORY_NOT_EMPTY);
    case ENOSYS:
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    case ENODATA:
        return qx_error(QX_CODE_NO_ATTRIBUTE); // ENOATTR on Linux
    // An errno without a case keeps its number: EINVAL (22) becomes code 22 in QX_SPACE_ERRNO, and
    // qx_result_to_errno gives 22 back.
    default:
        return qx_make_result(true, QX_SPACE_ERRNO, qx_result_source,
                              static_cast<std::uint32_t>(error_number));
    }
}

int qx_result_to_errno(qx_result result)
{
    // This must come before the code switch: a success may carry a code, such as
    // QX_CODE_BUFFER_TOO_SMALL for cut text, which would otherwise turn into ENOBUFS.
    if (qx_succeeded(result))
        return 0;
    switch (qx_result_space_of(result)) {
    // A failure must never read as errno 0 (success) to the kernel.
    case QX_SPACE_ERRNO:
        return qx_result_code(result) != 0 ? static_cast<int>(qx_result_code(result)) : EIO;
    case QX_SPACE_INTERNAL:
        break;
    // Codes of other spaces are not errno numbers, so passing them through would report an
    // unrelated error.
    default:
        return EIO;
    }
    switch (qx_result_code(result)) {
    case QX_CODE_END_OF_FILE:
        return ENODATA;
    case QX_CODE_OUT_OF_MEMORY:
        return ENOMEM;
    case QX_CODE_RPC_COMMUNICATION:
    case QX_CODE_REMOTE_DOWN:
        return EHOSTDOWN;
    case QX_CODE_BUFFER_TOO_SMALL:
        return ENOBUFS;
    case QX_CODE_NOT_IMPLEMENTED:
        return ENOSYS;
    case QX_CODE_BAD_OBJECT_ID:
        return ECONNRESET;
    case QX_CODE_TIMEOUT:
        return ETIMEDOUT;
    case QX_CODE_WOULD_BLOCK:
        return EAGAIN;
    case QX_CODE_ALREADY_EXISTS:
        return EEXIST;
    case QX_CODE_DOES_NOT_EXIST:
        return ENOENT;
    case QX_CODE_ACCESS_DENIED:
        return EPERM;
    case QX_CODE_IO_ERROR:
        return EIO;
    case QX_CODE_CONNECTION_REFUSED:
        return ECONNREFUSED;
    case QX_CODE_NETWORK:
        return ENETDOWN;
    case QX_CODE_BUSY:
        return EBUSY;
    case QX_CODE_NO_ATTRIBUTE:
        return ENODATA; // ENOATTR on Linux
    case QX_CODE_DIRECTORY_NOT_EMPTY:
        return ENOTEMPTY;
    case QX_CODE_NO_SPACE:
        return ENOSPC;
    // QX_CODE_REMOTE_CLOSED ends up here, so EPIPE comes back as EIO.
    default:
        return EIO;
    }
}
