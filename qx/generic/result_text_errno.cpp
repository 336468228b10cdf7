// Texts of errno codes: space 1 (the host's errno, keyed by symbolic name
// so the values are Linux's) and space 3 (Linux errno numbers, texts of the
// kernel's errno headers, independent of the C library).
#include <cerrno>
#include <iterator>

#include "result_internal.h"

namespace talvek::qx::results {
namespace {

// Turns the number of an errno-style result into readable text and copies it into the caller's
// buffer. Two constant tables back two entry points: one is keyed by the C library's macros and
// walked from the front, the other is keyed by fixed numbers and searched through find_text. Both
// entry points cut the code to its low 16 bits, settle on a table text or a fallback, and return
// whatever copy_code_text reports. Nothing is modified except the caller's buffer, so calls need
// no particular order.
struct ErrnoText {
    // Holds the value of an errno macro. Entries need not be in numeric order (EDEADLK, 35, stands
    // before ENOMEM, 12), which is why this table is walked rather than given to find_text, which
    // expects sorted codes. Values should be unique, because the first match wins: ENOTSUP and
    // EOPNOTSUPP are both 95 on Linux, so a second entry for the latter would never be reached.
    int error_number;
    // Points to a string literal, so it stays valid for the whole run. Keep it short enough for
    // the 128-byte work buffer of qx_get_result_description2, NUL included: a text that does not
    // fit makes that function return the error instead of a shortened description. The longest one
    // here, for EAGAIN, has 56 characters and needs 57 bytes.
    const char* text;
};

// Space 1. ENOATTR is ENODATA on Linux. Codes that only BSD has (Mach-O
// format errors, EAUTH) cannot occur here and have no entry.
const ErrnoText k_host_errno[] = {
    {0, "No error"},
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EIO, "Input/output error"},
    {ENXIO, "Device not configured"},
    {EBADF, "Bad file descriptor"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device busy"},
    {EEXIST, "File exists"},
    {ENOTDIR, "Not a directory"},
    {EINVAL, "Invalid argument"},
    {EROFS, "Read-only file system"},
    {EPIPE, "Broken pipe"},
    {EAGAIN, "Resource temporarily unavailable / Operation would block"},
    {ENOTSUP, "Operation not supported"},
    {EADDRINUSE, "Address already in use"},
    {ECONNRESET, "Connection reset by peer"},
    {ENOTCONN, "Socket is not connected"},
    {ETIMEDOUT, "Operation timed out"},
    {ECONNREFUSED, "Connection refused"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {ECANCELED, "Operation canceled"},
    {ENODATA, "Attribute not found"},
};

// Space 3, by Linux number; 41 and 58 have no text of their own.
const CodeText k_linux[] = {
    {0, "No error"},
    {1, "Operation not permitted"},                          // EPERM
    {2, "No such file or directory"},                        // ENOENT
    {3, "No such process"},                                  // ESRCH
    {4, "Interrupted system call"},                          // EINTR
    {5, "I/O error"},                                        // EIO
    {6, "No such device or address"},                        // ENXIO
    {7, "Argument list too long"},                           // E2BIG
    {8, "Exec format error"},                                // ENOEXEC
    {9, "Bad file number"},                                  // EBADF
    {10, "No child processes"},                              // ECHILD
    {11, "Try again"},                                       // EAGAIN
    {12, "Out of memory"},                                   // ENOMEM
    {13, "Permission denied"},                               // EACCES
    {14, "Bad address"},                                     // EFAULT
    {15, "Block device required"},                           // ENOTBLK
    {16, "Device or resource busy"},                         // EBUSY
    {17, "File exists"},                                     // EEXIST
    {18, "Cross-device link"},                               // EXDEV
    {19, "No such device"},                                  // ENODEV
    {20, "Not a directory"},                                 // ENOTDIR
    {21, "Is a directory"},                                  // EISDIR
    {22, "Invalid argument"},                                // EINVAL
    {23, "File table overflow"},                             // ENFILE
    {24, "Too many open files"},                             // EMFILE
    {25, "Not a typewriter"},                                // ENOTTY
    {26, "Text file busy"},                                  // ETXTBSY
    {27, "File too large"},                                  // EFBIG
    {28, "No space left on device"},                         // ENOSPC
    {29, "Illegal seek"},                                    // ESPIPE
    {30, "Read-only file system"},                           // EROFS
    {31, "Too many links"},                                  // EMLINK
    {32, "Broken pipe"},                                     // EPIPE
    {33, "Math argument out of domain of func"},             // EDOM
    {34, "Math result not representable"},                   // ERANGE
    {35, "Resource deadlock would occur"},                   // EDEADLK
    {36, "File name too long"},                              // ENAMETOOLONG
    {37, "No record locks available"},                       // ENOLCK
    {38, "Function not implemented"},                        // ENOSYS
    {39, "Directory not empty"},                             // ENOTEMPTY
    {40, "Too many symbolic links encountered"},             // ELOOP
    {42, "No message of desired type"},                      // ENOMSG
    {43, "Identifier removed"},                              // EIDRM
    {44, "Channel number out of range"},                     // ECHRNG
    {45, "Level 2 not synchronized"},                        // EL2NSYNC
    {46, "Level 3 halted"},                                  // EL3HLT
    {47, "Level 3 reset"},                                   // EL3RST
    {48, "Link number out of range"},                        // ELNRNG
    {49, "Protocol driver not attached"},                    // EUNATCH
    {50, "No CSI structure available"},                      // ENOCSI
    {51, "Level 2 halted"},                                  // EL2HLT
    {52, "Invalid exchange"},                                // EBADE
    {53, "Invalid request descriptor"},                      // EBADR
    {54, "Exchange full"},                                   // EXFULL
    {55, "No anode"},                                        // ENOANO
    {56, "Invalid request code"},                            // EBADRQC
    {57, "Invalid slot"},                                    // EBADSLT
    {59, "Bad font file format"},                            // EBFONT
    {60, "Device not a stream"},                             // ENOSTR
    {61, "No data available"},                               // ENODATA
    {62, "Timer expired"},                                   // ETIME
    {63, "Out of streams resources"},                        // ENOSR
    {64, "Machine is not on the network"},                   // ENONET
    {65, "Package not installed"},                           // ENOPKG
    {66, "Object is remote"},                                // EREMOTE
    {67, "Link has been severed"},                           // ENOLINK
    {68, "Advertise error"},                                 // EADV
    {69, "Srmount error"},                                   // ESRMNT
    {70, "Communication error on send"},                     // ECOMM
    {71, "Protocol error"},                                  // EPROTO
    {72, "Multihop attempted"},                              // EMULTIHOP
    {73, "RFS specific error"},                              // EDOTDOT
    {74, "Not a data message"},                              // EBADMSG
    {75, "Value too large for defined data type"},           // EOVERFLOW
    {76, "Name not unique on network"},                      // ENOTUNIQ
    {77, "File descriptor in bad state"},                    // EBADFD
    {78, "Remote address changed"},                          // EREMCHG
    {79, "Can not access a needed shared library"},          // ELIBACC
    {80, "Accessing a corrupted shared library"},            // ELIBBAD
    {81, ".lib section in a.out corrupted"},                 // ELIBSCN
    {82, "Attempting to link in too many shared libraries"}, // ELIBMAX
    {83, "Cannot exec a shared library directly"},           // ELIBEXEC
    {84, "Illegal byte sequence"},                           // EILSEQ
    {85, "Interrupted system call should be restarted"},     // ERESTART
    {86, "Streams pipe error"},                              // ESTRPIPE
    {87, "Too many users"},                                  // EUSERS
    {88, "Socket operation on non-socket"},                  // ENOTSOCK
    {89, "Destination address required"},                    // EDESTADDRREQ
    {90, "Message too long"},                                // EMSGSIZE
    {91, "Protocol wrong type for socket"},                  // EPROTOTYPE
    {92, "Protocol not available"},                          // ENOPROTOOPT
    {93, "Protocol not supported"},                          // EPROTONOSUPPORT
    {94, "Socket type not supported"},                       // ESOCKTNOSUPPORT
    {95, "Operation not supported on transport endpoint"},   // EOPNOTSUPP
    {96, "Protocol family not supported"},                   // EPFNOSUPPORT
    {97, "Address family not supported by protocol"},        // EAFNOSUPPORT
    {98, "Address already in use"},                          // EADDRINUSE
    {99, "Cannot assign requested address"},                 // EADDRNOTAVAIL
    {100, "Network is down"},                                // ENETDOWN
    {101, "Network is unreachable"},                         // ENETUNREACH
    {102, "Network dropped connection because of reset"},    // ENETRESET
    {103, "Software caused connection abort"},               // ECONNABORTED
    {104, "Connection reset by peer"},                       // ECONNRESET
    {105, "No buffer space available"},                      // ENOBUFS
    {106, "Transport endpoint is already connected"},        // EISCONN
    {107, "Transport endpoint is not connected"},            // ENOTCONN
    {108, "Cannot send after transport endpoint shutdown"},  // ESHUTDOWN
    {109, "Too many references: cannot splice"},             // ETOOMANYREFS
    {110, "Connection timed out"},                           // ETIMEDOUT
    {111, "Connection refused"},                             // ECONNREFUSED
    {112, "Host is down"},                                   // EHOSTDOWN
    {113, "No route to host"},                               // EHOSTUNREACH
    {114, "Operation already in progress"},                  // EALREADY
    {115, "Operation now in progress"},                      // EINPROGRESS
    {116, "Stale NFS file handle"},                          // ESTALE
    {117, "Structure needs cleaning"},                       // EUCLEAN
    {118, "Not a XENIX named type file"},                    // ENOTNAM
    {119, "No XENIX semaphores available"},                  // ENAVAIL
    {120, "Is a named type file"},                           // EISNAM
    {121, "Remote I/O error"},                               // EREMOTEIO
    {122, "Quota exceeded"},                                 // EDQUOT
    {123, "No medium found"},                                // ENOMEDIUM
    {124, "Wrong medium type"},                              // EMEDIUMTYPE
};

} // namespace
} // namespace talvek::qx::results

using namespace talvek::qx::results;

// Serves space 1, where text_function_of selects it; despite its name it matches against the
// host's errno macros. Code 2 equals ENOENT and yields "No such file or directory", 25 characters,
// so a size of 26 is enough while 25 gives QX_CODE_BUFFER_TOO_SMALL.
qx_result GetMacBSDResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    // Set before the search so that text is never null, even when no entry matches. ESRCH (3), for
    // example, has no entry in this table and keeps this fallback, although the Linux table has a
    // text for the same number.
    const char* text = "Unknown macintosh BSD code";
    for (const ErrnoText& e : k_host_errno) {
        // Only the low 16 bits of the code count, so 0x10002 is looked up as 2. The cast makes
        // both sides unsigned; it leaves the table's non-negative values unchanged, whereas a
        // negative entry would become larger than 0xFFFF and could never match.
        if (static_cast<std::uint32_t>(e.error_number) == (code & 0xFFFFu)) {
            text = e.text;
            break;
        }
    }
    // The returned result speaks only about the copy, not about the lookup: an unknown code still
    // succeeds as long as the fallback text fits. Null buffers and short sizes are left to
    // copy_code_text, and its failures go back to the caller unchanged.
    return copy_code_text(text, buffer, size);
}

// Serves space 3, with numbers written out in the table instead of taken from the errno header.
// The same number can therefore read differently in the two spaces: 61 is "No data available" here
// but "Attribute not found" in space 1, and 16 is "Device or resource busy" here but "Device busy"
// there.
qx_result GetLinuxResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    // The lookup relies on k_linux staying sorted by number, so a new entry belongs at its numeric
    // place, not simply at the end; std::size then picks up the new count by itself. The mask
    // turns 0x1000B into 11, which finds "Try again". The gaps at 41 and 58, and masked codes from
    // 125 upwards, get the fallback, which is copied like any other text and is not reported as an
    // error.
    return copy_code_text(find_text(k_linux, std::size(k_linux), code & 0xFFFFu, "Unknown Linux code"),
                          buffer, size);
}
