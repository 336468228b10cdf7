// Writing configuration files. The new text goes to a temporary file beside
// the old one and replaces it only when all of it is on disk, so a failure
// before that leaves the old file as it was.
#include <memory>
#include <string>

#include "platform/atomic_file.h"
#include "qx/qx_config_file.h"
#include "qx/qx_file.h"
#include "qx/qx_log.h"

// The handle of one rewrite. It lives from Write_Begin until Write_End or Write_Abort, both of
// which delete it.
struct qx_ConfigFileLib_WriteFile {
    talvek::AtomicFile file;
};

namespace {

#define CFG_ERROR(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, __VA_ARGS__)

// One line, one write call.
qx_result write_line(qx_ConfigFileLib_WriteFile* file, const std::string& line)
{
    // The cause of a failed write is only logged; the caller gets a generic code.
    qx_result r = qx_file_write(file->file.fd(), line.data(), line.size());
    if (qx_failed(r)) {
        CFG_ERROR("Error while writing configuration file. Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_GENERIC);
    }
    return qx_success();
}

} // namespace

// Starts a rewrite and gives the caller the handle, to be passed to exactly one of Write_End and
// Write_Abort. On failure *file keeps its old value and the half-made handle is freed here.
qx_result qx_ConfigFileLib_Write_Begin(const qx_char* path, qx_ConfigFileLib_WriteFile** file)
{
    if (path == nullptr || file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto writer = std::make_unique<qx_ConfigFileLib_WriteFile>();
    if (const int e = writer->file.open(path); e != 0) {
        qx_result r = qx_errno_failure(e);
        CFG_ERROR("Cannot open configuration file \"%s\". Result is %_r (%_z)", path, &r, &r);
        return qx_error(QX_CODE_OPEN_CONFIG_FILE);
    }
    *file = writer.release();
    return qx_success();
}

qx_result qx_ConfigFileLib_Write_BeginSection(qx_ConfigFileLib_WriteFile* file, const qx_char* name)
{
    if (file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Checked before anything is written, so after a refusal the handle can still be used for
    // other lines.
    if (qx_result r = qx_ConfigFileLib_CheckSectionName(name); qx_failed(r))
        return r;
    std::string line = "[";
    line += name;
    line += "]\n";
    return write_line(file, line);
}

// Adds no blanks around the '=', since the reader would take them as part of the name and value.
// "Name " with " spaced value" becomes "Name = spaced value" and reads back unchanged. The handle
// does not track sections, so a section must have been begun first.
qx_result qx_ConfigFileLib_Write_Parameter(qx_ConfigFileLib_WriteFile* file, const qx_char* name,
                                           const qx_char* value)
{
    if (file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (qx_result r = qx_ConfigFileLib_CheckParameter(name, value); qx_failed(r))
        return r;
    return write_line(file, std::string(name) + "=" + value + "\n");
}

// Writes an empty line to set sections apart; the reader skips it.
qx_result qx_ConfigFileLib_Write_EndSection(qx_ConfigFileLib_WriteFile* file)
{
    if (file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return write_line(file, "\n");
}

qx_result qx_ConfigFileLib_Write_End(qx_ConfigFileLib_WriteFile* file, bool* replaced)
{
    if (replaced)
        *replaced = false;
    if (file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Takes the handle over, so it is deleted whether or not the commit works. The caller must not
    // use it or abort it afterwards.
    std::unique_ptr<qx_ConfigFileLib_WriteFile> owned(file);
    const int e = owned->file.commit();
    // Asked after a failed commit too, so the caller learns the state of the target separately
    // from the result.
    if (replaced)
        *replaced = owned->file.target_replaced();
    return e == 0 ? qx_success() : qx_errno_failure(e);
}

// A null handle is accepted and does nothing.
void qx_ConfigFileLib_Write_Abort(qx_ConfigFileLib_WriteFile* file)
{
    std::unique_ptr<qx_ConfigFileLib_WriteFile> owned(file); // the temporary file goes with it
}

// Writes the sections and parameters in list order. A failure on the way aborts the rewrite and
// returns that error, so one entry that cannot be written stops the whole file from being
// replaced.
qx_result qx_ConfigFileLib_Write_Collected(const qx_char* path, const qx_ConfigFileLib_Collection* collection,
                                           bool* replaced)
{
    // Set at the start because the early returns below never reach Write_End, which would set it.
    if (replaced)
        *replaced = false;
    if (path == nullptr || collection == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_ConfigFileLib_WriteFile* file = nullptr;
    qx_result r = qx_ConfigFileLib_Write_Begin(path, &file);
    if (qx_failed(r))
        return r;
    for (const qx_ConfigFileLib_Section& section : collection->sections) {
        r = qx_ConfigFileLib_Write_BeginSection(file, section.name.c_str());
        if (qx_failed(r)) {
            CFG_ERROR("ConfigFileLib_Write_BeginSection() failed. Result is %_r (%_z)", &r, &r);
            qx_ConfigFileLib_Write_Abort(file);
            return r;
        }
        for (const qx_ConfigFileLib_Parameter& parameter : section.parameters) {
            r = qx_ConfigFileLib_Write_Parameter(file, parameter.name.c_str(), parameter.value.c_str());
            if (qx_failed(r)) {
                CFG_ERROR("ConfigFileLib_Write_Parameter() failed. Result is %_r (%_z)", &r, &r);
                qx_ConfigFileLib_Write_Abort(file);
                return r;
            }
        }
        r = qx_ConfigFileLib_Write_EndSection(file);
        if (qx_failed(r)) {
            CFG_ERROR("ConfigFileLib_Write_EndSection() failed. Result is %_r (%_z)", &r, &r);
            qx_ConfigFileLib_Write_Abort(file);
            return r;
        }
    }
    // No abort follows a failure here, because Write_End has already deleted the handle.
    r = qx_ConfigFileLib_Write_End(file, replaced);
    if (qx_failed(r))
        CFG_ERROR("ConfigFileLib_Write_End() failed. Result is %_r (%_z)", &r, &r);
    return r;
}
