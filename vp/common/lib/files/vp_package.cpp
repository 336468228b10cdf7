// The package test: a folder shown to people as one document or program. On
// Linux there is no registry of package types, so the name decides, from the
// fixed list in docs/file-helpers.md (keep the two in step).
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "files_internal.h"
#include "vplib/vp_file_attributes.h"

namespace VP {

namespace {

const char* const kPackageExtensions[] = {
    "app",          "bundle",    "framework",    "plugin",    "kext",       "pkg",           "mpkg",
    "rtfd",         "xcodeproj", "xcworkspace",  "xcassets",  "playground", "photoslibrary", "fcpbundle",
    "logicx",       "band",      "key",          "pages",     "numbers",    "imovielibrary", "aplibrary",
    "sparsebundle", "download",  "scptd",        "wdgt",      "prefPane",   "saver",         "mdimporter",
    "qlgenerator",  "component", "vst",          "vst3",      "lpdf",       "dSYM",          "nib",
    "appex",        "docset",    "musiclibrary", "tvlibrary",
};

bool HasPackageExtension(const char* path)
{
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name || dot[1] == 0)
        return false; // ".app" alone is a hidden folder, not a package
    for (const char* extension : kPackageExtensions)
        if (::strcasecmp(dot + 1, extension) == 0)
            return true;
    return false;
}

} // namespace

bool PathIsPackagedDir(const char* path)
{
    if (!path || !HasPackageExtension(path))
        return false;
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool OSXPathIsPackagedDir(const wxString& path)
{
    std::string bytes = files_internal::Bytes(path);
    while (bytes.size() > 1 && bytes.back() == '/')
        bytes.pop_back();
    return PathIsPackagedDir(bytes.c_str());
}

} // namespace VP
