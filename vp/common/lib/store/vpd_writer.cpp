// Writing definition files: the new file, the pool element built from
// memory, the edit cycle that changes one value, and vpd_WriteVPD.
#include <functional>

#include "qx/qx_log.h"
#include "qx/qx_net.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_text_forms.h"

namespace vpstore {

namespace {

// Written as the VERSION attribute of the root element when CreateBasicVPDDocument makes a new
// document; the edit functions leave an existing attribute alone.
constexpr const char* kVersion = "1";

std::string decimal(std::uint32_t value)
{
    return std::to_string(value);
}

// A new child with already escaped text (xmlNewTextChild would escape again).
bool add_child(xmlNodePtr parent, const char* name, const xmlChar* escaped)
{
    // libxml2 reads this content as XML text in which entity references are recognised, so a raw
    // "&" or "<" must already be escaped by the caller. Null content gives an element with no
    // text.
    return xmlNewChild(parent, nullptr, BAD_CAST name, escaped) != nullptr;
}

// No escaping happens here, so pass only text that cannot contain markup characters, such as the
// digits, GUIDs and dotted addresses used in this file. Free text goes through add_escaped
// instead.
bool add_child(xmlNodePtr parent, const char* name, const std::string& plain)
{
    // The conditional has type xmlChar*, so this picks the overload above and does not call
    // itself. An empty string becomes null, which gives an element without a text node.
    return add_child(parent, name, plain.empty() ? nullptr : BAD_CAST plain.c_str());
}

// For text that may hold any characters. An absent value is handed to EscapeText as null, and a
// failure to escape is reported in the same way as a failure to add the element.
bool add_escaped(xmlNodePtr parent, const char* name, const OptString& text)
{
    XmlText escaped;
    if (!EscapeText(text ? text->c_str() : nullptr, &escaped))
        return false;
    return add_child(parent, name, escaped.get());
}

// Builds the MEMBER element detached from the tree and links it to the list as the last step.
// Until then this function owns the node, so every earlier failure can free it without leaving a
// partial member in the list.
bool add_member(xmlNodePtr list, const MemberDef& m)
{
    xmlNodePtr node = xmlNewNode(nullptr, BAD_CAST "MEMBER");
    if (node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "xmlNewNode failed to create MEMBER node");
        return false;
    }
    // Logs, frees the unattached node with whatever children it has so far, and returns false so
    // that callers can return the result directly. The second argument is needed only for messages
    // that contain %s.
    auto fail = [node](const char* message, const char* element = nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, message, element);
        xmlFreeNode(node);
        return false;
    };
    // The temporary string from GuidText lives until the end of the full expression, which is long
    // enough because xmlNewProp copies the value.
    if (xmlNewProp(node, BAD_CAST "GUID", BAD_CAST GuidText(m.guid).c_str()) == nullptr)
        return fail("xmlNewProp failed to add a GUID property to the MEMBER tag");
    // A type outside 1 to 6 is only logged. The member is still written, with whatever name
    // MemberTypeName returns for that number.
    if (m.type < 1 || m.type > 6)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unsupported member type: %u", m.type);
    if (xmlNewProp(node, BAD_CAST "TYPE", BAD_CAST MemberTypeName(m.type)) == nullptr)
        return fail("Unable to add a TYPE property to the MEMBER tag");
    // Priority 0 is written as an empty PRIORITY element, while 3 is written as "3". The limits
    // below differ: a zero there is written as "0".
    if (!add_child(node, "PRIORITY", m.priority == 0 ? std::string() : decimal(m.priority)))
        return fail("xmlNewChild failed to create a PRIORITY node");
    if (!add_child(node, "SOFT_LIMIT", decimal(m.soft_limit)))
        return fail("xmlNewChild failed to create a SOFT_LIMIT node");
    if (!add_child(node, "OPTIMIZATION_LIMIT", decimal(m.optimization_limit)))
        return fail("xmlNewChild failed to create a %s node", "OPTIMIZATION_LIMIT");
    if (!add_child(node, "NEAR_LINE_TARGET", GuidText(m.near_line_target)))
        return fail("xmlNewChild failed to create a %s node", "NEAR_LINE_TARGET");
    if (!add_escaped(node, "AFFINITY", m.affinity))
        return fail("xmlNewChild failed to create an AFFINITY node");
    if (!add_escaped(node, "COLOUR", m.colour))
        return fail("xmlNewChild failed to create a COLOUR node");
    if (!add_escaped(node, "SUGGESTED_PATH", m.suggested_path))
        return fail("xmlNewChild fialed to create a SUGGESTED_PATH node");
    if (!add_escaped(node, "SUGGESTED_NAME", m.suggested_name))
        return fail("Unable to create a SUGGESTED_NAME node child to member node");
    if (!add_escaped(node, "DEVICE_NAME", m.device_name))
        return fail("Unable to create a DEVICE_NAME node child to the member node");
    // Once this succeeds the list owns the node, and freeing any ancestor frees the member too.
    // The failure path must therefore not run after it.
    if (xmlAddChild(list, node) == nullptr)
        return fail("xmlAddChild failed to add a MEMBER tag to the MEMBERS_LIST tag");
    return true;
}

// Parses the pool's file, lets `change` edit the tree and saves it when the
// change succeeded. Parse failures are returned as they are (QX_CODE_INVALID_DEFINITION).
qx_result edit_file(const PoolDef* pool, const std::function<qx_result(xmlDocPtr)>& change)
{
    XmlDoc doc;
    // The whole file is read afresh for each edit, so the change applies to what is on disk and
    // not to a tree kept from an earlier call.
    qx_result r = GetXmlDocForPool(pool, &doc);
    if (qx_failed(r))
        return r;
    // The edit touches only the tree in memory. When it reports failure the function returns
    // before saving, so a half-finished change never reaches the file; the editing callbacks below
    // rely on this.
    r = change(doc.get());
    if (qx_failed(r))
        return r;
    std::string path;
    // Unlike parse and edit failures, which keep their own codes, a failure to find the path is
    // turned into QX_CODE_UNEXPECTED.
    r = GetVPDFilePath(pool, &path);
    if (qx_failed(r))
        return qx_error(QX_CODE_UNEXPECTED);
    return SaveVPDFile(path, doc.get());
}

// This machine's MACHINE element, made (with MACHINE_SETTINGS) when missing.
xmlNodePtr current_machine_node(xmlDocPtr doc)
{
    // A definition without MACHINE_SETTINGS is accepted: the element is added under the root, and
    // reaches the file only if the rest of the edit succeeds.
    xmlNodePtr settings = GetMachineSettingsNodeFromDoc(doc);
    if (settings == nullptr) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (root == nullptr)
            return nullptr;
        settings = xmlNewChild(root, nullptr, BAD_CAST "MACHINE_SETTINGS", nullptr);
        if (settings == nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get a pointer to the %s tag node for VPD",
                   "MACHINE_SETTINGS");
            return nullptr;
        }
    }
    QXGUID machine;
    GetMachineGUID(&machine);
    // Machines are told apart by the GUID attribute, so one file can hold settings for several
    // machines and only this machine's element is returned for editing.
    if (xmlNodePtr node = GetNodeChildByNameAndAttrValue(settings, "MACHINE", machine))
        return node;
    xmlNodePtr node = xmlNewChild(settings, nullptr, BAD_CAST "MACHINE", nullptr);
    if (node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create xml node for the %s tag in VPD", "MACHINE");
        return nullptr;
    }
    // On failure the MACHINE element without a GUID stays in the tree, but the null result makes
    // set_machine_values fail, so that tree is not saved.
    if (xmlNewProp(node, BAD_CAST "GUID", BAD_CAST GuidText(machine).c_str()) == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to set the %s prop for %s tag in VPD", "GUID",
               "MACHINE");
        return nullptr;
    }
    return node;
}

// Sets the text of this machine's child `name` for `guid`, adding it when missing.
bool set_machine_value(xmlNodePtr machine, const char* name, const QXGUID& guid, const xmlChar* text)
{
    if (xmlNodePtr node = GetNodeChildByNameAndAttrValue(machine, name, guid)) {
        // Replaces the old content. As with xmlNewChild, the text must already be escaped, and
        // null leaves the element empty.
        xmlNodeSetContent(node, text);
        return true;
    }
    xmlNodePtr node = xmlNewChild(machine, nullptr, BAD_CAST name, text);
    // The GUID attribute is what the lookup above matches on. Without it the next write would not
    // find this element and would add a second one.
    return node != nullptr && xmlNewProp(node, BAD_CAST "GUID", BAD_CAST GuidText(guid).c_str()) != nullptr;
}

// Applies all the given name and text pairs for one GUID in a single edit cycle. The GUID may be
// that of the pool or of a member. The list holds bare pointers, so the texts must stay alive
// until the call returns.
qx_result set_machine_values(const PoolDef* pool, const QXGUID& guid,
                             std::initializer_list<std::pair<const char*, const xmlChar*>> values,
                             const char* missing_message)
{
    // Capturing by reference is fine because edit_file runs the callback before it returns.
    return edit_file(pool, [&](xmlDocPtr doc) {
        xmlNodePtr machine = current_machine_node(doc);
        if (machine == nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, missing_message, static_cast<const void*>(pool));
            return qx_error(QX_CODE_UNEXPECTED);
        }
        // A failure on a later pair returns before the save, so the file gets either all the
        // values or none of them.
        for (const auto& [name, text] : values)
            if (!set_machine_value(machine, name, guid, text))
                return qx_error(QX_CODE_UNEXPECTED);
        return qx_success();
    });
}

// Used as a format string by set_machine_values, which passes the pool pointer as the only
// argument. This message and the next must each keep exactly one %p.
constexpr const char* kPoolMachineMissing =
    "Unable to get the xml DOM node corresponding to the current machine's tag in the VPD for pool %p";
constexpr const char* kMemberMachineMissing =
    "Unable to get the xmlnode for the tag corresponding to the current machine in the VPD of pool %p";

} // namespace

// On success the caller owns the returned document; on failure *out stays null. The result is a
// root with an empty VOLUME_POOL_LIST and an empty MACHINE_SETTINGS, which is where pool elements
// and per-machine values are later placed.
qx_result CreateBasicVPDDocument(xmlDocPtr* out)
{
    *out = nullptr;
    XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc)
        return qx_error(QX_CODE_UNEXPECTED);
    xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "VOLUME_POOL_DEFINITION", nullptr);
    if (root == nullptr || xmlNewProp(root, BAD_CAST "VERSION", BAD_CAST kVersion) == nullptr) {
        // xmlNewDocNode ties the node to the document without linking it into the tree, so freeing
        // the document would not free it. It has to be freed by hand here.
        if (root != nullptr)
            xmlFreeNode(root);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Error creating the root of the new xml document");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // From this point the root belongs to the document, and the error returns below need no
    // separate cleanup for it.
    xmlDocSetRootElement(doc.get(), root);
    if (xmlNewChild(root, nullptr, BAD_CAST "VOLUME_POOL_LIST", nullptr) == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Error creating the VOLUME_POOL_LIST tag in the new xml document");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (xmlNewChild(root, nullptr, BAD_CAST "MACHINE_SETTINGS", nullptr) == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Error creating the %s tag in the new xml document",
               "MACHINE_SETTINGS");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    *out = doc.release();
    return qx_success();
}

qx_result CreateBasicVPDFile(const std::string& path)
{
    xmlDocPtr raw = nullptr;
    qx_result r = CreateBasicVPDDocument(&raw);
    if (qx_succeeded(r)) {
        // Takes ownership of the raw document so that it is released whether or not the save
        // succeeds.
        XmlDoc doc(raw);
        r = SaveVPDFile(path, doc.get());
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Error saving the new xml document as %_s", path.c_str());
    }
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create a new XML document %_s", path.c_str());
    return r;
}

// Turns the pool and its members into a detached VOLUME_POOL subtree. The caller owns it until it
// is linked into a document and must free it if linking fails; on failure *out is null.
qx_result CreateXmlNodeFromPoolDef(const PoolDef* pool, xmlNodePtr* out)
{
    *out = nullptr;
    const std::string guid = GuidText(pool->guid);
    xmlNodePtr node = xmlNewNode(nullptr, BAD_CAST "VOLUME_POOL");
    if (node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create XML node for pool %s\n", guid.c_str());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // Each message must contain one %s for the pool GUID. Freeing the node also frees every child
    // added so far, so this must not run after the node has been handed to the caller.
    auto fail = [&](const char* message) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, message, guid.c_str());
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create XML node for pool %s\n", guid.c_str());
        xmlFreeNode(node);
        return qx_error(QX_CODE_UNEXPECTED);
    };
    if (xmlNewProp(node, BAD_CAST "GUID", BAD_CAST guid.c_str()) == nullptr)
        return fail("Unable to add the guid property to VPD for pool %s");
    if (!add_escaped(node, "PARENT_POOL_NAME", pool->parent_pool_name))
        return fail("Unable to add the parent pool's name tag to the VPD of pool %s");
    std::string address;
    // The marker value kNoParentAddress leaves the string empty, so a pool without a parent
    // address still gets a PARENT_POOL_IP_ADDRESS element, just with no text.
    // SetPoolPropertyInPoolVPDFile and RemovePoolInfoFromVPDFile look for existing elements and
    // depend on that.
    if (pool->parent_pool_address != kNoParentAddress) {
        char text[QX_IPV4_STRING_SIZE];
        // Copied into the string because the character buffer goes out of scope at the end of this
        // block.
        address = qx_string_from_ipv4(pool->parent_pool_address, text);
    }
    if (!add_child(node, "PARENT_POOL_IP_ADDRESS", address))
        return fail("Unable to add the parent pool's ip address to the VPD of pool %s");
    if (!add_escaped(node, "NAME", pool->name))
        return fail("Unable to add the name tag to the VPD of pool %s");
    if (!add_child(node, "STRATEGY", decimal(pool->strategy)))
        return fail("Unable to add the strategy tag to the VPD of pool %s");
    if (!add_child(node, "SECONDARY_STRATEGY", decimal(pool->secondary_strategy)))
        return fail("Unable to add the secondary strategy tag to the VPD of pool %s");
    if (!add_child(node, "AMBIGUITY_RESOLUTION", decimal(pool->ambiguity_resolution)))
        return fail("Unable to add the ambiguity resolution tag to the VPD of pool %s");
    if (!add_child(node, "REBUILD_SPOTLIGHT_DB", std::string(pool->rebuild_spotlight ? "1" : "0")))
        return fail("Unable to add the rebuild spotlight database tag to the VPD of pool %s");
    // Linked to the pool node at once, so freeing that node on a later error also frees the list
    // and the members already in it.
    xmlNodePtr list = xmlNewChild(node, nullptr, BAD_CAST "MEMBERS_LIST", nullptr);
    if (list == nullptr)
        return fail("Unable to add the members list tag to the VPD of pool %s");
    // xmlAddChild appends, so the file lists the members in the order in which the pool holds
    // them.
    for (const auto& m : pool->members) {
        if (!add_member(list, *m)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Couldn't create XML node for pool %s(unable to add members nodes)\n", guid.c_str());
            xmlFreeNode(node);
            return qx_error(QX_CODE_UNEXPECTED);
        }
    }
    *out = node;
    return qx_success();
}

// Changes the text of an element that belongs to the pool itself and is shared by all machines.
// The text must be escaped already. If the lookup fails, its code is returned and nothing is
// saved.
qx_result SetPoolPropertyInPoolVPDFile(const PoolDef* pool, const char* element, const xmlChar* text)
{
    return edit_file(pool, [&](xmlDocPtr doc) {
        xmlNodePtr node = nullptr;
        qx_result r = GetPoolPropertyNode(doc, pool, element, &node);
        if (qx_succeeded(r))
            xmlNodeSetContent(node, text);
        return r;
    });
}

qx_result SetMemberPropertyInPoolVPDFile(const MemberDef* member, const char* element, const xmlChar* text)
{
    // The member's parent pool decides which file is edited, so the parent pointer must be set
    // before this is called.
    return edit_file(member->parent, [&](xmlDocPtr doc) {
        xmlNodePtr member_node = GetMemberNodeChildToMembersListNode(
            GetPoolNodeFromDocByGUID(doc, member->parent->guid), member->guid);
        xmlNodePtr node = GetNodeChildByName(member_node, element);
        // A missing element is treated as a malformed definition and is not created, unlike the
        // per-machine values, which are added on first use.
        if (node == nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Couldn't get xml node for property %s of member %s in the pool's VPD", element,
                   GuidText(member->guid).c_str());
            return qx_error(QX_CODE_INVALID_DEFINITION);
        }
        xmlNodeSetContent(node, text);
        return qx_success();
    });
}

qx_result RemovePoolInfoFromVPDFile(const PoolDef* pool)
{
    // Both values in one save, so no file is left naming half a parent.
    return edit_file(pool, [&](xmlDocPtr doc) {
        xmlNodePtr pool_node = GetPoolNodeFromDocByGUID(doc, pool->guid);
        xmlNodePtr name = GetNodeChildByName(pool_node, "PARENT_POOL_NAME");
        xmlNodePtr address = GetNodeChildByName(pool_node, "PARENT_POOL_IP_ADDRESS");
        // Both elements are checked before either is changed.
        if (name == nullptr || address == nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Couldn't get the parent pool's nodes of pool %s in the pool's VPD",
                   GuidText(pool->guid).c_str());
            return qx_error(QX_CODE_INVALID_DEFINITION);
        }
        // Null content empties the elements but keeps them in place, so a later
        // SetPoolPropertyInPoolVPDFile can still find them and fill them in.
        xmlNodeSetContent(name, nullptr);
        xmlNodeSetContent(address, nullptr);
        return qx_success();
    });
}

// Stored under this machine's MACHINE element with the pool's GUID, so other machines using the
// same file keep their own mount points.
qx_result SetPoolMountPointForCurrentMachineInVPD(const PoolDef* pool, const xmlChar* text)
{
    return set_machine_values(pool, pool->guid, {{"POOL_MOUNT_POINT", text}}, kPoolMachineMissing);
}

qx_result SetPoolAutomountPreferenceForCurrentMachineInVPD(const PoolDef* pool, std::int32_t automount)
{
    // Any nonzero preference is stored as "1", so both 1 and -1 give the same text.
    return set_machine_values(pool, pool->guid, {{"AUTOMOUNT_POOL", BAD_CAST(automount ? "1" : "0")}},
                              kPoolMachineMissing);
}

qx_result SetPoolAmbiguityCheckStatusForCurrentMachineInVPD(const PoolDef* pool, std::uint32_t status,
                                                            const xmlChar* report_path)
{
    // Kept in a named variable because the list below stores only a pointer to its characters,
    // which must remain valid until the file is saved.
    const std::string digit = decimal(status);
    // Status and report path go into one edit cycle, so the file does not end up with a new status
    // beside an old report path.
    return set_machine_values(
        pool, pool->guid,
        {{"AMBIGUITY_CHECK_STATUS", BAD_CAST digit.c_str()}, {"AMBIGUITY_REPORT_PATH", report_path}},
        kPoolMachineMissing);
}

// Keyed by the member's GUID but stored in the parent pool's file, under this machine's element.
qx_result SetMemberPersistenceForCurrentMachineInVPD(const MemberDef* member, bool persistent)
{
    return set_machine_values(member->parent, member->guid,
                              {{"VOLUME_PERSISTENCE", BAD_CAST(persistent ? "1" : "0")}},
                              kMemberMachineMissing);
}

qx_result SetMemberOriginalMountPointForCurrentMachineInVPD(const MemberDef* member, const xmlChar* text)
{
    return set_machine_values(member->parent, member->guid, {{"VOLUME_MOUNT_POINT", text}},
                              kMemberMachineMissing);
}

// Written to the MEMBER element itself, so this value is shared by all machines, unlike the mount
// point and persistence above.
qx_result SetMemberDeviceNameInVPD(const MemberDef* member, const xmlChar* text)
{
    return SetMemberPropertyInPoolVPDFile(member, "DEVICE_NAME", text);
}

} // namespace vpstore

using namespace vpstore;

// Replaces one pool's element with a new one built from memory, leaving the other pools and the
// machine settings in the file as they were. The file must already exist and parse, since none is
// created here.
qx_result vpd_WriteVPD(VP_POOL_HANDLE handle)
{
    // Taken before the handle is resolved and held until return, so the pool pointer is used only
    // under the lock.
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    std::string path;
    if (qx_failed(GetVPDFilePath(pool, &path))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the full path to the pool's VPD file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    xmlDocPtr raw = nullptr;
    // All parse failures come back as QX_CODE_UNEXPECTED here, whereas the edit cycle passes the
    // parser's own code through.
    if (qx_failed(ParseVPDFile(path, &raw))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Couldn't parse the pool's VPD file %_s", path.c_str());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    XmlDoc doc(raw);
    // Checked before the new node is built, so this error return has no detached node to free.
    xmlNodePtr list = GetVolumePoolListNodeFromDoc(doc.get());
    if (list == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Bad format of VPD - couldn't find %s tag\n",
               "VOLUME_POOL_LIST");
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    xmlNodePtr node = nullptr;
    qx_result r = CreateXmlNodeFromPoolDef(pool, &node);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create xml node prom PoolDef");
        return r;
    }
    if (xmlNodePtr old = GetPoolNodeFromDocByGUID(doc.get(), pool->guid)) {
        // xmlFreeNode does not detach a node from its neighbours. Without unlinking first, the
        // list would keep pointers to freed memory.
        xmlUnlinkNode(old);
        xmlFreeNode(old);
    }
    // Appends at the end, so a rewritten pool moves to the last place: writing A in a list A, B, C
    // gives B, C, A. On success the document owns the node; on failure it is still ours to free.
    if (xmlAddChild(list, node) == nullptr) {
        xmlFreeNode(node);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "xmlAddChild failed while adding the new pool node to the poollist node");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // The file changes only here, so each earlier error return leaves it as it was.
    r = SaveVPDFile(path, doc.get());
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to save the modified XML tree");
    return r;
}
