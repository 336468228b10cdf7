// Reading configuration files, into a collection or through call-backs.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "qx/qx_config_file.h"
#include "qx/qx_file.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace {

// The formats %_r and %_z take the address of a qx_result, which is why the calls below pass &r
// twice.
#define CFG_ERROR(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, __VA_ARGS__)

// Lines of a file read through one buffer. A line ends at a line feed;
// carriage returns are ordinary characters.
class LineReader {
  public:
    // The reader borrows the descriptor and does not close it; parse() does that once reading is
    // over.
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Status { Line, End, TooLong, Error };

    // The next line without its line feed (at most QX_CONFIG_MAX_LINE characters).
    Status next(std::string& line)
    {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                // The buffer is refilled only when every byte in it has been handed out. Both
                // positions start at 0, so the first call comes here too.
                const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n < 0) {
                    // A signal that interrupts the read before any data arrives is no failure, so
                    // the read is tried again.
                    if (errno == EINTR)
                        continue;
                    // Kept at once, because later calls, logging among them, may change errno
                    // before the caller asks for it.
                    error_ = errno;
                    return Status::Error;
                }
                // At the end of the file, characters already gathered form a last line without a
                // line feed. The following call starts with an empty line, reads nothing again and
                // reports End.
                if (n == 0) {
                    if (line.empty())
                        return Status::End;
                    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Last line doesn't end with newline.");
                    return Status::Line;
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char c = buffer_[pos_++];
            if (c == '\n')
                return Status::Line;
            // Tested after the line feed and before storing, so a line of exactly
            // QX_CONFIG_MAX_LINE characters passes when its line feed follows, and one more
            // character fails.
            if (line.size() == QX_CONFIG_MAX_LINE)
                return Status::TooLong;
            line.push_back(c);
        }
    }

    int error() const { return error_; }

  private:
    int fd_;
    char buffer_[4096];
    // The bytes from pos_ up to len_ are read but not yet handed out; they carry over from one
    // call of next() to the following one.
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    int error_ = 0;
};

// Cuts the comment and the blanks and tabs at the end.
std::string_view content_of(std::string_view line)
{
    // The comment goes first, so that the blanks before it become the end of the line: "tail=kept
    // # comment" turns into "tail=kept " and then "tail=kept". There is no quoting, so a '#'
    // inside a value cuts it as well. Blanks at the start stay.
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

qx_result syntax_error()
{
    return qx_error(QX_CODE_CONFIG_FILE_SYNTAX);
}

// on_section_end may be null and is tested before each call; the other two are called untested, so
// the public functions must make sure of them.
struct Callbacks {
    qx_ConfigFileLib_SectionCallback on_section;
    qx_ConfigFileLib_SectionEndCallback on_section_end;
    qx_ConfigFileLib_ParameterCallback on_parameter;
    void* context;
};

// The section name of a line that starts with '[', or a logged syntax error.
qx_result section_name_of(std::string_view line, std::string& name)
{
    if (line.empty() || line.front() != '[') {
        CFG_ERROR("Invalid format. Section declaration should begin with '['.");
        return syntax_error();
    }
    if (line.size() < 2 || line.back() != ']') {
        CFG_ERROR("Invalid format. Section declaration should end with ']'.");
        return syntax_error();
    }
    // Only the outer brackets are taken off: "[a]b]" gives the name "a]b".
    const std::string_view n = line.substr(1, line.size() - 2);
    if (n.empty()) {
        CFG_ERROR("Invalid format. Section name should not be empty.");
        return syntax_error();
    }
    if (n.size() > QX_CONFIG_MAX_NAME) {
        CFG_ERROR("Invalid format. Section name is too long (max is %u).", unsigned(QX_CONFIG_MAX_NAME + 1));
        return syntax_error();
    }
    name.assign(n);
    return qx_success();
}

// Drives both ways of reading: takes line after line, strips it, and turns it into calls of cb.
// Any failure leaves the loop by break, not by return, so that the descriptor is closed at the one
// exit below.
qx_result parse(const char* path, const Callbacks& cb)
{
    int fd = -1;
    // A missing file is created and then reads as empty, but a missing folder is an error. The
    // exact cause goes to the log only; the caller gets one code for every failure to open.
    qx_result r = qx_file_open(path, QX_FILE_CREATE | QX_FILE_READ, &fd);
    if (qx_failed(r)) {
        CFG_ERROR("Cannot open configuration file \"%s\". Result is %_r (%_z)", path, &r, &r);
        return qx_error(QX_CODE_OPEN_CONFIG_FILE);
    }
    LineReader reader(fd);
    std::string line;
    std::string section; // the current section's name
    // Whatever on_section stores here is handed to the calls for that section's parameters and its
    // end. It is set to null before each section, so no value leaks from one section into the
    // next.
    void* section_value = nullptr;
    bool in_section = false;
    r = qx_success();

    for (;;) {
        const LineReader::Status status = reader.next(line);
        if (status == LineReader::Status::End)
            break;
        if (status == LineReader::Status::TooLong) {
            CFG_ERROR("Line too long while reading configuration file \"%s\".", path);
            r = syntax_error();
            break;
        }
        if (status == LineReader::Status::Error) {
            qx_result e = qx_errno_failure(reader.error());
            CFG_ERROR("Error while reading configuration file. Result is %_r (%_z)", &e, &e);
            r = qx_error(QX_CODE_READ_CONFIG_FILE);
            break;
        }
        // A view into line, valid only until the next line is read; what must last longer is
        // copied into strings.
        const std::string_view content = content_of(line);
        if (content.empty())
            continue;

        // Before the first section every line with content must be a section header, so
        // "before=section" at the top is a syntax error. Inside a section a leading '[' always
        // means a new header, even if the line holds a '='.
        if (!in_section || content.front() == '[') {
            // A section line ends the section before it, whether or not it is valid itself.
            if (in_section && cb.on_section_end != nullptr) {
                in_section = false;
                r = cb.on_section_end(cb.context, section.c_str(), section_value);
                if (qx_failed(r))
                    break;
            }
            in_section = false;
            std::string name;
            r = section_name_of(content, name);
            if (qx_failed(r))
                break;
            section = std::move(name);
            section_value = nullptr;
            r = cb.on_section(cb.context, section.c_str(), &section_value);
            if (qx_failed(r))
                break;
            in_section = true;
            continue;
        }

        // Blanks around the '=' belong to the name and the value: "name = value" gives "name " and
        // " value". A line such as "=nameless" is accepted with an empty name, although the writer
        // refuses it.
        const auto eq = content.find('=');
        if (eq == std::string_view::npos) {
            CFG_ERROR("Invalid format, Cannot find '=' char, while parsing configuration file \"%s\".", path);
            r = syntax_error();
            break;
        }
        // Copied into strings because the call-backs take zero-terminated text, which a view into
        // the line does not offer.
        const std::string name(content.substr(0, eq));
        const std::string value(content.substr(eq + 1));
        if (name.size() > QX_CONFIG_MAX_NAME) {
            CFG_ERROR("Invalid format. Parameter name is too long (max is %u).",
                      unsigned(QX_CONFIG_MAX_NAME + 1));
            r = syntax_error();
            break;
        }
        if (value.size() > QX_CONFIG_MAX_VALUE) {
            CFG_ERROR("Invalid format. Parameter value is too long (max is %u).",
                      unsigned(QX_CONFIG_MAX_VALUE + 1));
            r = syntax_error();
            break;
        }
        r = cb.on_parameter(cb.context, section.c_str(), section_value, name.c_str(), value.c_str());
        if (qx_failed(r))
            break;
    }
    // No header follows the last section, so its end is reported here. After a failure this is
    // skipped: a call-back user who keeps something in section_value must release it without an
    // end call for the section that was open.
    if (qx_succeeded(r) && in_section && cb.on_section_end != nullptr)
        r = cb.on_section_end(cb.context, section.c_str(), section_value);
    qx_file_close(fd);
    return r;
}

// Collecting: a section joins the collection once its last parameter is read,
// so a failing parse never leaves a half-read section behind.
struct Collector {
    // pending holds a section only between its header and its end.
    qx_ConfigFileLib_Collection* collection;
    std::optional<qx_ConfigFileLib_Section> pending;
};

qx_result collect_section(void* context, const qx_char* name, void**)
{
    auto* c = static_cast<Collector*>(context);
    if (qx_result r = qx_guard_allocation([&] {
            c->pending.emplace();
            c->pending->name = name;
        });
        qx_failed(r)) {
        CFG_ERROR("Cannot allocate memory for config file section structure. Result is %_r (%_z)", &r, &r);
        return r;
    }
    return qx_success();
}

// pending is set here, because parse() reports parameters only after on_section has succeeded and
// before the section's end.
qx_result collect_parameter(void* context, const qx_char*, void*, const qx_char* name, const qx_char* value)
{
    auto* c = static_cast<Collector*>(context);
    if (qx_result r = qx_guard_allocation([&] {
            c->pending->parameters.push_back({name, value});
        });
        qx_failed(r)) {
        CFG_ERROR("Cannot allocate memory for config file parameter structure. Result is %_r (%_z)", &r, &r);
        return r;
    }
    return qx_success();
}

qx_result collect_section_end(void* context, const qx_char*, void*)
{
    auto* c = static_cast<Collector*>(context);
    if (qx_result r = qx_guard_allocation([&] { c->collection->sections.push_back(std::move(*c->pending)); });
        qx_failed(r)) {
        CFG_ERROR("Cannot allocate memory for config file section structure. Result is %_r (%_z)", &r, &r);
        return r;
    }
    // Moving from the section leaves the optional engaged, so it is emptied by hand.
    c->pending.reset();
    return qx_success();
}

} // namespace

// Sections are appended to what the collection already holds, so reading a file twice into one
// collection doubles them. After a failure the sections completed before it remain.
qx_result qx_ConfigFileLib_ParseFile_Collect(const qx_char* path, qx_ConfigFileLib_Collection* collection)
{
    if (path == nullptr || collection == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Collector collector{collection, std::nullopt};
    return parse(path, {collect_section, collect_section_end, collect_parameter, &collector});
}

qx_result qx_ConfigFileLib_ParseFile_WithCallbacks(const qx_char* path,
                                                   qx_ConfigFileLib_SectionCallback on_section,
                                                   qx_ConfigFileLib_SectionEndCallback on_section_end,
                                                   qx_ConfigFileLib_ParameterCallback on_parameter,
                                                   void* context)
{
    if (path == nullptr || on_section == nullptr || on_parameter == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return parse(path, {on_section, on_section_end, on_parameter, context});
}

// The collection object itself stays with the caller and can be filled again. Pointers obtained
// from it earlier are dead after this.
qx_result qx_ConfigFileLib_ParseFile_FreeCollected(qx_ConfigFileLib_Collection* collection)
{
    if (collection != nullptr)
        collection->sections.clear();
    return qx_success();
}
