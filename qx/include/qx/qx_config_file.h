// Configuration files: bracketed sections holding name=value lines.
//
//   [section]
//   name=value
//   <empty line>
//
// Reading: a line ends at a line feed and holds at most 2046 characters; '#'
// starts a comment anywhere; blanks and tabs at the end of a line are cut;
// section names have 1 to 127 characters, parameter names 0 to 127, values
// at most 1023. Names keep their case; lookups ignore ASCII case.
//
// Writing replaces the file whole: the text goes to a temporary file in the
// same folder, which is synced and renamed over the old one, so a failed
// write never leaves a shortened file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

inline constexpr std::size_t QX_CONFIG_MAX_LINE = 2046;     // characters before the line feed
inline constexpr std::size_t QX_CONFIG_MAX_NAME = 127;      // section and parameter names
inline constexpr std::size_t QX_CONFIG_MAX_VALUE = 1023;    // parameter values
inline constexpr std::size_t QX_CONFIG_VALUE_BUFFER = 1024; // the value with its terminator

struct qx_ConfigFileLib_Parameter {
    std::string name;
    std::string value;
};

struct qx_ConfigFileLib_Section {
    std::string name;
    std::list<qx_ConfigFileLib_Parameter> parameters; // file order
};

// Owned by its creator; records keep their addresses while they are in it.
struct qx_ConfigFileLib_Collection {
    std::list<qx_ConfigFileLib_Section> sections; // file order
};

// ---- Reading ----
// Parses the file into the (empty) collection; a missing file is created
// empty (0666 less the umask). Failures: 4 open, 5 syntax, 51 read, 2 memory.
// On a failure the sections already read stay in the collection.
qx_result qx_ConfigFileLib_ParseFile_Collect(const qx_char* path, qx_ConfigFileLib_Collection* collection);

// The same parse handing each section and parameter to call-backs; any
// call-back's failure ends the parse with that failure.
typedef qx_result (*qx_ConfigFileLib_SectionCallback)(void* context, const qx_char* section_name,
                                                      void** section_value);
typedef qx_result (*qx_ConfigFileLib_SectionEndCallback)(void* context, const qx_char* section_name,
                                                         void* section_value);
typedef qx_result (*qx_ConfigFileLib_ParameterCallback)(void* context, const qx_char* section_name,
                                                        void* section_value, const qx_char* name,
                                                        const qx_char* value);
// Failure QX_CODE_INVALID_ARGUMENT when the section or the parameter call-back is missing; the
// section-end call-back is optional.
qx_result qx_ConfigFileLib_ParseFile_WithCallbacks(const qx_char* path,
                                                   qx_ConfigFileLib_SectionCallback on_section,
                                                   qx_ConfigFileLib_SectionEndCallback on_section_end,
                                                   qx_ConfigFileLib_ParameterCallback on_parameter,
                                                   void* context);

// Empties the collection (all sections and parameters).
qx_result qx_ConfigFileLib_ParseFile_FreeCollected(qx_ConfigFileLib_Collection* collection);

// ---- Writing ----
// A file being written: the temporary file and the path it replaces.
struct qx_ConfigFileLib_WriteFile;

// Starts the new text of `path` (failure QX_CODE_OPEN_CONFIG_FILE when it cannot be created).
qx_result qx_ConfigFileLib_Write_Begin(const qx_char* path, qx_ConfigFileLib_WriteFile** file);
// "[name]": failure QX_CODE_INVALID_ARGUMENT for an empty name, one over 127 characters, or one
// holding a line feed, carriage return or '#'.
qx_result qx_ConfigFileLib_Write_BeginSection(qx_ConfigFileLib_WriteFile* file, const qx_char* name);
// "name=value": failure QX_CODE_INVALID_ARGUMENT for an empty name or one over 127 characters, a
// value over 1023, a line feed, carriage return or '#' in either, an '=' in
// the name, or a name that starts with '['.
qx_result qx_ConfigFileLib_Write_Parameter(qx_ConfigFileLib_WriteFile* file, const qx_char* name,
                                           const qx_char* value);
// The empty line that ends a section.
qx_result qx_ConfigFileLib_Write_EndSection(qx_ConfigFileLib_WriteFile* file);
// Syncs the new text and puts it in place of the old file; frees `file`
// whatever the outcome. On a failure the old file stays as it was, unless
// `replaced` (when given) says the new text took its place: its folder could
// not be synced, so a crash may still bring the old one back.
qx_result qx_ConfigFileLib_Write_End(qx_ConfigFileLib_WriteFile* file, bool* replaced = nullptr);
// Drops the new text, keeps the old file and frees `file`.
void qx_ConfigFileLib_Write_Abort(qx_ConfigFileLib_WriteFile* file);
// All of the above for a whole collection; `replaced` as Write_End's.
qx_result qx_ConfigFileLib_Write_Collected(const qx_char* path, const qx_ConfigFileLib_Collection* collection,
                                           bool* replaced = nullptr);

// ---- Checks shared by the writer, the collection and the settings ----
// Success when `name` can be written as a section line and read back as the
// same name; else failure QX_CODE_INVALID_ARGUMENT.
qx_result qx_ConfigFileLib_CheckSectionName(const qx_char* name);
// Success when name=value can be written and read back unchanged; else
// failure QX_CODE_INVALID_ARGUMENT.
qx_result qx_ConfigFileLib_CheckParameter(const qx_char* name, const qx_char* value);

// ---- Collection access (names compared without regard to ASCII case) ----
// The first matching section and, in it, the first matching parameter.
// Missing: failure QX_CODE_NOT_FOUND, or with `create` a new section at the end of the
// collection and/or a new parameter (empty value) at the end of the section.
qx_result qx_ConfigFileLib_Collected_FindParameter(qx_ConfigFileLib_Collection* collection,
                                                   const qx_char* section_name, const qx_char* name,
                                                   qx_bool create, qx_ConfigFileLib_Parameter** parameter);
// Finds or creates the parameter and stores the value. Failure QX_CODE_INVALID_ARGUMENT for names
// over 127 characters, values over 1023, or a value holding a line feed,
// carriage return or '#' (it could not be read back as written).
qx_result qx_ConfigFileLib_Collected_SetParameter(qx_ConfigFileLib_Collection* collection,
                                                  const qx_char* section_name, const qx_char* name,
                                                  const qx_char* value);
// Copies the value into `value` (1024 bytes). Failure 12 for names over 127
// characters, QX_CODE_NOT_FOUND when missing.
qx_result qx_ConfigFileLib_Collected_GetParameter(qx_ConfigFileLib_Collection* collection,
                                                  const qx_char* section_name, const qx_char* name,
                                                  qx_char* value);
// Removes the parameter; its section stays even when empty. Failures as the get.
qx_result qx_ConfigFileLib_Collected_RemoveParameter(qx_ConfigFileLib_Collection* collection,
                                                     const qx_char* section_name, const qx_char* name);
