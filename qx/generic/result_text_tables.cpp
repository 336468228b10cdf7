// Texts of internal codes (space 2), script-engine codes (space 14) and
// Windows status codes (space 6). Each text is part of the system's output
// and must stay byte for byte.
#include "result_internal.h"

namespace talvek::qx::results {
namespace {

// find_text runs a binary search over these rows, so they must stay in ascending code order with
// no code repeated; a misplaced row can make itself or its neighbours impossible to find. Gaps are
// fine: 30 has no row, so the search stops at 31, sees that the codes differ and hands back the
// fallback. Codes above 197 run to the end of the table and get the fallback too. Code 0 is a real
// row, so it yields "Generic".
const CodeText k_internal[] = {
    {0, "Generic"},
    {1, "End of file"},
    {2, "Out of memory"},
    {3, "Unexpected behaviour"},
    {4, "Open configuration file"},
    {5, "Configuration file syntax"},
    {6, "RPC communication"},
    {7, "Boot blocks bootable"},
    {8, "Boot blocks zero"},
    {9, "Boot blocks SAN Table"},
    {10, "Boot blocks other"},
    {11, "Volume not found"},
    {12, "Invalid argument to function"},
    {13, "Cannot read SAN table"},
    {14, "Master found"},
    {15, "Master not found"},
    {16, "SAN table not found"},
    {17, "Cannot read SAN Table"},
    {18, "Invalid master address"},
    {19, "Not usable IPs found"},
    {20, "Open Netinfo database"},
    {21, "Access Netinfo users key"},
    {22, "Access Netinfo user key"},
    {23, "No users"},
    {24, "Open disk device"},
    {25, "Read from disk device"},
    {26, "Signature not found"},
    {27, "DNS hostname"},
    {28, "IP address hostname"},
    {29, "TCP/UDP port"},
    {31, "Yes"},
    {32, "No"},
    {33, "Supplied buffer is not large enough"},
    {34, "Function not implemented"},
    {35, "Metadata cache hit"},
    {36, "Metadata cache miss"},
    {37, "Kernel mode driver loaded"},
    {38, "Kernel mode driver not loaded"},
    {39, "Kernel mode driver partially loaded"},
    {40, "Unknown SYSCTL ID code"},
    {41, "Bad object id"},
    {42, "Cannot BMAP cluster"},
    {43, "RPC server"},
    {44, "TCP connection"},
    {45, "RPC stub registration"},
    {46, "Directory required"},
    {47, "Volume state modified"},
    {48, "Volume state not modified"},
    {49, "Volume not master"},
    {50, "Volume not online"},
    {51, "Read configuration file"},
    {52, "Volume is changed"},
    {53, "Volume is new"},
    {54, "Current time"},
    {55, "Configuration file"},
    {56, "Duplicate configuration file section"},
    {57, "Volume is unchaged"},
    {58, "Match"},
    {59, "Not found"},
    {60, "Volume is removed"},
    {61, "Next configuration version"},
    {62, "Found"},
    {63, "Missing parameter within configuration file"},
    {64, "Configuration version overflow"},
    {65, "Forked"},
    {66, "Regular file required"},
    {67, "Filesystem is corrupted"},
    {68, "Unknown block device block size"},
    {69, "Cannot seek file handle"},
    {70, "Cannot write to disk device"},
    {71, "No groups"},
    {72, "Data unchanged"},
    {73, "Remote closed connection"},
    {74, "Timeout"},
    {77, "Overflow"},
    {78, "Zero"},
    {84, "Remote is down"},
    {90, "Volume is in private mode on remote machine."},
    {94, "File not opened"},
    {95, "Failover giveup"},
    {99, "Volume disconnected"},
    {100, "Corrupted"},
    {102, "Corrupted SAN table"},
    {104, "Master is flushing on disk but cannot be contacted by network."},
    {106, "memcpy"},
    {108, "Already marked"},
    {109, "Not marked"},
    {110, "Volume has no master"},
    {112, "NOP"},
    {113, "Wrong username or password"},
    {114, "Sparse file"},
    {115, "SAN sequence number mismatch"},
    {119, "Unknown master found on disk."},
    {120, "Reverse flow of time"},
    {121, "printf format string syntax error"},
    {122, "Item already exists"},
    {123, "Item does not exist"},
    {125, "Sharing violation"},
    {126, "Access denied"},
    {127, "Invalid handle/File not opened"},
    {128, "Input/output error"},
    {129, "Network connection refused by remote host"},
    {130, "Generic network error"},
    {131, "Server RPC marshaling failed"},
    {132, "Client RPC marshaling failed"},
    {133, "RPC marshaling failed"},
    {134, "No more entries"},
    {140, "Filter disconnected"},
    {141, "Busy"},
    {155, "Version mismatch"},
    {160, "Mount failed"},
    {161, "Unmount failed"},
    {162, "Setting settings failed"},
    {163, "Getting settings failed"},
    {164, "Directory is not empty"},
    {185, "Filename refers to a directory"},
    {197, "Memory pool is full"},
};

// The same ascending order is required here. Codes 1 to 29 have no gaps, so only 0 and codes from
// 30 up miss. For 0 the search stops at the first row, whose code is 1, and the mismatch selects
// the fallback.
const CodeText k_forth[] = {
    {1, "ABORT command was executed"},
    {2, "Word not found"},
    {3, "Stack type mismatch"},
    {4, "Stack overflow"},
    {5, "Stack empty"},
    {6, "Cannot parse number"},
    {7, "Memory allocation failure"},
    {8, "Colon open"},
    {9, "Invalid script command"},
    {10, "Nest expected"},
    {11, "Division by zero"},
    {12, "Colon nesting not supported"},
    {13, "Colon expected"},
    {14, "Unexpected semicolon"},
    {15, "Unexpected THIS"},
    {16, "Control token mismatch"},
    {17, "LOOP not found"},
    {18, "Variable redefinition"},
    {19, "Invalid memory pointer"},
    {20, "VAR within colon"},
    {21, "MARKER within colon"},
    {22, "Invalid data context"},
    {23, "Word not found or no execution chain"},
    {24, "No proper sink when CP forth command executed"},
    {25, "Not supoprted div/mod operation"},
    {26, "Only head of list can be added as sublist"},
    {27, "Closing bracket with no proper open bracket found"},
    {28, "Unexpected uses ('[', ']' or '|')"},
    {29, "Invalid argument passed to a word"},
};

// Keys are the low 16 bits of a status, written in decimal, because lookup masks the code before
// it searches. STATUS_ACCESS_DENIED is 0xC0000022; the mask leaves 0x22, which is 34, the row
// "Access denied". A row keyed by the full 32-bit value could never match. A new row belongs at
// its place in the number order, not beside rows of similar meaning.
const CodeText k_windows[] = {
    {5, "Buffer overflow"},
    {6, "No more files"},
    {8, "Invalid handle"},
    {14, "No such device"},
    {15, "File not found"},
    {17, "End of file"},
    {26, "No more entries"},
    {34, "Access denied"},
    {35, "Buffer too small"},
    {51, "Object name invalid"},
    {52, "Object not found"},
    {53, "Object name already exists"},
    {58, "Path does not exist"},
    {59, "Object Path Component was not a directory object"},
    {67, "Sharing violation"},
    {86, "Delete pending"},
    {95, "No such logon session"},
    {127, "Disk full"},
    {213, "File cannot be modified because renamed"},
    {257, "Directory not empty"},
    {258, "Timeout"},
    {259, "File not a directory"},
    {261, "More entries available"},
    {262, "Specified name too long"},
    {287, "Too many opened files"},
    {289, "Cannot delete file or directory"},
    {291, "File has been deleted"},
    {296, "File has been closed"},
    {518, "Invalid buffer size"},
    {565, "Handle not closable"},
    {622, "Operation on dismounted volume"},
    {633, "Reparse point not handled"},
};

// Taking the array by reference lets the compiler deduce N, so rows can be added or removed
// without a count to maintain. A plain pointer would not compile here, which keeps table and size
// together.
template <std::size_t N>
const char* lookup(const CodeText (&table)[N], std::uint32_t code, const char* fallback)
{
    // Only the low half of the code is searched for: 0x00020003 and 3 both find row 3. The upper
    // 16 bits have no influence on the text.
    return find_text(table, N, code & 0xFFFFu, fallback);
}

} // namespace
} // namespace talvek::qx::results

using namespace talvek::qx::results;

// An unknown code is not a failure: its fallback is copied like any row and the result is success.
// Errors come from copy_code_text alone, for a null buffer or one too short for the text and its
// NUL, and in both cases nothing has been written.
qx_result GetInternalResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    // The size needed depends on the text found: "Yes" takes 4 bytes, while the fallback here has
    // 21 characters and takes 22.
    return copy_code_text(lookup(k_internal, code, "Unknown internal code"), buffer, size);
}

// Follows the same path as the internal codes, with code 0 also ending in the fallback.
qx_result GetForthResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    return copy_code_text(lookup(k_forth, code, "Unknown forth code"), buffer, size);
}

// Accepts the full status value; the caller need not strip the upper bits first.
qx_result GetWindowsResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    return copy_code_text(lookup(k_windows, code, "Unknown NTSTATUS code"), buffer, size);
}

// Win32 errors have no table here: nothing is written and the caller keeps
// its own text.
qx_result GetWin32ResultDescription(std::uint32_t, qx_char*, std::size_t)
{
    // Success here does not mean that the buffer holds a text, so a caller that prints it must
    // have stored a terminated string beforehand. Even a null buffer gets success, unlike in the
    // sibling functions, because the arguments are not looked at.
    return qx_success();
}

// With just two known codes, comparisons replace the table, but the low 16 bits decide here as
// well.
qx_result GetMacMachResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size)
{
    // Set first so that any value other than the two below keeps it.
    const char* text = "Unknown macintosh Mach code";
    if ((code & 0xFFFFu) == 0)
        text = "success";
    else if ((code & 0xFFFFu) == 5)
        text = "general error";
    // Shares the buffer checks of the table lookups; the default text needs 28 bytes with its NUL.
    return copy_code_text(text, buffer, size);
}
