// Definition files on disk: where they live, how they are read and parsed
// safely, and how a whole document is saved.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "platform/atomic_file.h"
#include "qx/qx_log.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_strings.h"
#include "vplib/vp_xml_text.h"

namespace vpstore {

namespace {

// Definition files come from people and imports: a DOCTYPE (and with it
// every entity declaration) is refused outright, and nothing is ever loaded
// from outside the bytes given.
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // The parser passes its own context as ctx, and _private holds the address of the flag in
    // ParseVPDBytes. The flag tells a refused DOCTYPE from plain bad XML once the parser has
    // stopped.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*)
{
    // Null means there is no input for the entity, so no file or address is opened for it.
    return nullptr;
}

int parse_options()
{
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: libxml2's depth
    // and text limits stay in force.
    // The declared encoding is ignored, as the event reader ignores it: both
    // read the same UTF-8 bytes, so a file one loads the other can change.
    return XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
           XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;
}

} // namespace

std::string GuidText(const QXGUID& guid)
{
    char text[QX_GUID_SIMPLE_SIZE];
    qx_guid_to_string_simple_ascii(&guid, text);
    return text;
}

// A null text is simply not a GUID, so the result of an attribute lookup can be passed in
// unchecked.
bool GuidFromText(const char* text, QXGUID* guid)
{
    return text != nullptr && qx_succeeded(qx_guid_from_string_simple_ascii(text, guid));
}

const char* MemberTypeName(std::uint32_t type)
{
    static const char* const names[] = {"LOCAL", "NETWORK", "OSTRANE", "QUELLAN", "UNKNOWN", "POOL"};
    // Types count from 1 while the array counts from 0: type 1 gives "LOCAL", type 6 gives "POOL",
    // and 0 or 7 gives the empty string.
    return type >= 1 && type <= 6 ? names[type - 1] : "";
}

// Null is escaped as empty text. On success out takes over the new string and frees it later; on
// failure out keeps what it held.
bool EscapeText(const char* text, XmlText* out)
{
    xmlChar* escaped = nullptr;
    if (!VP::XMLConformantConvertStringFrom_qx_char_To_xmlChar(&escaped, text ? text : ""))
        return false;
    out->reset(escaped);
    return true;
}

qx_result GetVPDFilePath(const PoolDef* pool, std::string* path)
{
    const Store& s = TheStore();
    // Checked before path is touched, and it also makes the back() call below valid, which needs a
    // string that is not empty.
    if (!s.has_folder || s.folder.empty())
        return qx_error(QX_CODE_UNEXPECTED);
    *path = s.folder;
    const char last = path->back();
    if (last != '/' && last != '\\')
        *path += '/';
    *path += GuidText(pool->guid);
    *path += ".vpd";
    return qx_success();
}

bool DefinitionBytesAreText(const std::string& bytes)
{
    // The search for a zero byte has to be there: the conformance check takes a C string and would
    // stop at the first zero, leaving the bytes after it unchecked.
    if (bytes.find('\0') == std::string::npos && VP::IsXMLConformantText(bytes.c_str()))
        return true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Definition file is not UTF-8 text XML can carry");
    return false;
}

// On success the caller owns *doc and frees it with xmlFreeDoc; on failure *doc is null. The bytes
// are checked as text first, since the parser is told to ignore the declared encoding and read
// UTF-8.
qx_result ParseVPDBytes(const std::string& bytes, xmlDocPtr* doc)
{
    *doc = nullptr;
    if (!DefinitionBytesAreText(bytes))
        return qx_error(QX_CODE_INVALID_DEFINITION);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    bool doctype = false;
    // The flag is a local variable, which works because the context is freed before this function
    // returns. Both handlers must be in place before the parse starts.
    ctxt->_private = &doctype;
    ctxt->sax->internalSubset = refuse_doctype;
    ctxt->sax->resolveEntity = refuse_entity;
    xmlDocPtr parsed = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                         parse_options());
    // Freeing the context does not free the tree, so parsed stays usable.
    xmlFreeParserCtxt(ctxt);
    // The flag is tested on its own so that a tree built before the parser stopped is freed and
    // refused as well.
    if (parsed == nullptr || doctype) {
        if (parsed != nullptr)
            xmlFreeDoc(parsed);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               doctype ? "Definition file with a DOCTYPE refused"
                       : "Definition file is not a well-formed XML document");
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    *doc = parsed;
    return qx_success();
}

qx_result ParseVPDFile(const std::string& path, xmlDocPtr* doc)
{
    std::string bytes;
    qx_result r = ReadDefinitionBytes(path, &bytes);
    if (qx_failed(r))
        return r;
    return ParseVPDBytes(bytes, doc);
}

qx_result SerializeVPD(xmlDocPtr doc, std::string* bytes)
{
    xmlChar* memory = nullptr;
    int size = 0;
    // The last argument asks for indentation. That works on parsed files because parse_options
    // drops blank text nodes; leftover whitespace nodes would keep libxml2 from indenting around
    // them.
    xmlDocDumpFormatMemoryEnc(doc, &memory, &size, "UTF-8", 1);
    if (memory == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    // The bytes are copied so that libxml2's buffer can be released with xmlFree here; doc still
    // belongs to the caller.
    bytes->assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    xmlFree(memory);
    return qx_success();
}

// The document is turned into bytes and checked in memory before the file is opened, so a failure
// in either step leaves the old definition alone. The new bytes then go through an AtomicFile and
// take effect at commit.
qx_result SaveVPDFile(const std::string& path, xmlDocPtr doc)
{
    std::string bytes;
    qx_result r = SerializeVPD(doc, &bytes);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "xmlSaveFormatFileEnc failed to save %s", path.c_str());
        return r;
    }
    // Nothing is written that the next start would refuse.
    r = CheckDefinitionBytes(bytes);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s was left as it was", path.c_str());
        return r;
    }
    struct stat st;
    // Has to be found out before the save creates the file. Only a new definition is given mode
    // 0644 here.
    const bool is_new = ::stat(path.c_str(), &st) != 0;
    talvek::AtomicFile file;
    int error = file.open(path);
    // From here each step runs only while error is 0, so the first failure is the one logged. A
    // mode that cannot be set fails the save, unlike in WriteWholeFile, which carries on.
    if (error == 0 && is_new && ::fchmod(file.fd(), 0644) != 0)
        error = errno;
    if (error == 0)
        error = file.write_all(bytes);
    if (error == 0)
        error = file.commit();
    if (error != 0) {
        file.discard();
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "xmlSaveFormatFileEnc failed to save %s (errno %d)",
               path.c_str(), error);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    return qx_success();
}

// Meant to run before this process saves its first definition: a temporary carrying its own pid is
// taken for a leftover and removed.
void RemoveLeftoverSaves(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const auto temporary = talvek::parse_temporary_name(e->d_name);
        if (!temporary || ::fnmatch("*.vpd", std::string(temporary->target).c_str(), 0) != 0)
            continue;
        // A writer still running (the window application putting back a
        // definition) renames its own file; one of this process's pid is
        // from an earlier process, as nothing was saved yet.
        if (temporary->writer != ::getpid() && (::kill(temporary->writer, 0) == 0 || errno == EPERM))
            continue;
        // Built before the unlink, so no string work comes between unlinkat and the errno reported
        // for it.
        const std::string path = folder + "/" + e->d_name;
        if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Removed %_s, the temporary file of a pool definition save that was cut short",
                   path.c_str());
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to remove %_s, the temporary file of a pool definition save that was cut short "
                   "(errno %d)",
                   path.c_str(), errno);
    }
    ::closedir(dir);
}

// Looks at direct children only and returns the first match. A null parent gives null, so lookups
// can be chained: a document without a root or list ends as "not found" without checks in between.
xmlNodePtr GetNodeChildByName(xmlNodePtr parent, const char* name)
{
    if (parent == nullptr)
        return nullptr;
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, BAD_CAST name) == 0)
            return child;
    return nullptr;
}

xmlNodePtr GetVolumePoolListNodeFromDoc(xmlDocPtr doc)
{
    return GetNodeChildByName(xmlDocGetRootElement(doc), "VOLUME_POOL_LIST");
}

xmlNodePtr GetMachineSettingsNodeFromDoc(xmlDocPtr doc)
{
    return GetNodeChildByName(xmlDocGetRootElement(doc), "MACHINE_SETTINGS");
}

namespace {

// The first child named `name` whose GUID attribute holds `guid`; a child
// without GUID ends the search (the file is bad).
xmlNodePtr child_by_guid(xmlNodePtr parent, const char* name, const QXGUID& guid)
{
    if (parent == nullptr)
        return nullptr;
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST name) != 0)
            continue;
        // xmlGetProp returns a copy that must be freed; XmlText does so on each way out of the
        // loop body.
        XmlText text(xmlGetProp(child, BAD_CAST "GUID"));
        if (!text) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Bad VPD: %s tag doesn't have %s property\n", name,
                   "GUID");
            return nullptr;
        }
        QXGUID found;
        // The GUIDs are compared as values, not as text. An attribute that does not parse as a
        // GUID is passed over and the search goes on, unlike a missing one.
        if (GuidFromText(reinterpret_cast<const char*>(text.get()), &found) && qx_guid_equal(&found, &guid))
            return child;
    }
    return nullptr;
}

} // namespace

xmlNodePtr GetPoolNodeFromDocByGUID(xmlDocPtr doc, const QXGUID& guid)
{
    return child_by_guid(GetVolumePoolListNodeFromDoc(doc), "VOLUME_POOL", guid);
}

// Null covers a null pool node, a pool without a MEMBERS_LIST and a list without this member
// alike; callers cannot tell them apart.
xmlNodePtr GetMemberNodeChildToMembersListNode(xmlNodePtr pool_node, const QXGUID& guid)
{
    return child_by_guid(GetNodeChildByName(pool_node, "MEMBERS_LIST"), "MEMBER", guid);
}

xmlNodePtr GetNodeChildByNameAndAttrValue(xmlNodePtr parent, const char* name, const QXGUID& guid)
{
    return child_by_guid(parent, name, guid);
}

} // namespace vpstore
