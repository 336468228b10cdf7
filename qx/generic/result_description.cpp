// The one-line description of a result:
//   <verdict> "<code text>" from "<source text>"
#include <cstring>
#include <string_view>

#include "result_internal.h"
#include <iterator>

using namespace talvek::qx::results;

namespace {

const CodeText k_sources[] = {
    {0x01, "KEXT/LKM"},
    {0x02, "Daemon"},
    {0x03, "User mode library"},
    {0x04, "Kernel mode library"},
    {0x05, "Linux kernel"},
    {0x06, "Thread library"},
    {0x07, "Socket library"},
    {0x08, "RPC low-level library"},
    {0x09, "General purpose library"},
    {0x0C, "os_independent test suite"},
    {0x0D, "Remote Life Status Checker"},
    {0x0E, "Timer library"},
    {0x0F, "Log subsystem"},
    {0x10, "External tool"},
    {0x11, "Windows service process"},
    {0x13, "Windows redirector server"},
    {0x14, "Windows redirector client"},
    {0x15, "Windows redirector client for Macintosh"},
    {0x1E, "CrossProtocol Macro (CPM) engine"},
    {0x1F, "User-mode utility"},
    {0x23, "External plug-in"},
    {0x3D, "Filesystem driver"},
    {0x41, "messaging singleton"},
};

constexpr std::size_t k_work_size = 128;

// Writes pieces into a bounded buffer, keeping one byte for the NUL; once a
// piece has been cut, later pieces add nothing. Counts the full length
// either way so a caller learns the size it needs.
class PieceWriter {
  public:
    PieceWriter(qx_char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void add(std::string_view piece)
    {
        needed_ += piece.size();
        if (buffer_ == nullptr || cut_)
            return;
        const std::size_t room = size_ - 1 - used_;
        const std::size_t n = piece.size() < room ? piece.size() : room;
        std::memcpy(buffer_ + used_, piece.data(), n);
        used_ += n;
        cut_ = n < piece.size();
    }

    // Terminates the text; returns plain success or success QX_CODE_BUFFER_TOO_SMALL.
    qx_result finish(std::size_t* size)
    {
        if (buffer_ != nullptr)
            buffer_[used_] = '\0';
        *size = needed_ + 1;
        return cut_ ? qx_success(QX_CODE_BUFFER_TOO_SMALL) : qx_success();
    }

  private:
    qx_char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
    std::size_t needed_ = 0;
    bool cut_ = false;
};

using TextFunction = qx_result (*)(std::uint32_t, qx_char*, std::size_t);

TextFunction text_function_of(std::uint32_t space)
{
    switch (space) {
    case 1:
        return GetMacBSDResultDescription;
    case 2:
        return GetInternalResultDescription;
    case 3:
        return GetLinuxResultDescription;
    case 4:
        return GetWin32ResultDescription;
    case 6:
        return GetWindowsResultDescription;
    case 12:
        return GetMacMachResultDescription;
    case 14:
        return GetForthResultDescription;
    default:
        return nullptr;
    }
}

} // namespace

const qx_char* qx_result_source_text(std::uint32_t source_number)
{
    return find_text(k_sources, std::size(k_sources), source_number, "Unknown source");
}

qx_result qx_get_result_description2(qx_result result, qx_char* buffer, std::size_t* size)
{
    if (size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (*size == 0)
        return qx_error(QX_CODE_UNEXPECTED);

    // The reserved value has a text of its own. It is cut like any other
    // description (terminated, success QX_CODE_BUFFER_TOO_SMALL) and always reports its size, so
    // a measuring caller with a null buffer works too.
    if (result == QX_RESULT_INVALID) {
        PieceWriter out(buffer, *size);
        out.add("Invalid result value");
        return out.finish(size);
    }

    char code_text[k_work_size];
    std::strcpy(code_text, "Unknown pool code");
    if (TextFunction fn = text_function_of(qx_result_space_of(result))) {
        const qx_result r = fn(qx_result_code(result), code_text, sizeof code_text);
        if (qx_failed(r))
            return r;
    }

    PieceWriter out(buffer, *size);
    out.add(qx_failed(result) ? "error" : "success");
    out.add(" \"");
    out.add(code_text);
    out.add("\" from \"");
    out.add(qx_result_source_text(qx_result_source_of(result)));
    out.add("\"");
    return out.finish(size);
}

qx_result qx_get_result_description(qx_result result, qx_char* buffer, std::size_t size)
{
    return qx_get_result_description2(result, buffer, &size);
}
