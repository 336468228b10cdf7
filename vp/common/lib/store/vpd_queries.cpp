// Reading a pool's own definition file as a tree and one value of it, and
// taking a pool out of a folder's one-file definition.
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_store_internal.h"

namespace vpstore {

// Clears the caller's tree first, so a failure leaves it empty rather than holding an earlier
// file. A path failure is turned into an unexpected error, while a parse failure keeps its own
// code.
qx_result GetXmlDocForPool(const PoolDef* pool, XmlDoc* doc)
{
    doc->reset();
    std::string path;
    qx_result r = GetVPDFilePath(pool, &path);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the full path to the pool's VPD file");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    xmlDocPtr raw = nullptr;
    r = ParseVPDFile(path, &raw);
    if (qx_succeeded(r))
        doc->reset(raw);
    return r;
}

// The node handed back belongs to the document's tree, so the caller must not free it and must
// keep the document alive while using it. It stays null on both failures.
qx_result GetPoolPropertyNode(xmlDocPtr doc, const PoolDef* pool, const char* element, xmlNodePtr* node)
{
    *node = nullptr;
    xmlNodePtr pool_node = GetPoolNodeFromDocByGUID(doc, pool->guid);
    if (pool_node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Couldn't get the xml node of pool %s in the pool's VPD",
               GuidText(pool->guid).c_str());
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    *node = GetNodeChildByName(pool_node, element);
    if (*node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Couldn't get xml node for property %s of pool %s in the pool's VPD", element,
               GuidText(pool->guid).c_str());
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    return qx_success();
}

qx_result GetPoolPropertyInPoolVPDFile(const PoolDef* pool, const char* element, std::string* text)
{
    // Held from finding the path to copying the text, so the lookup and the read happen under one
    // lock.
    StoreLock lock;
    XmlDoc doc;
    qx_result r = GetXmlDocForPool(pool, &doc);
    if (qx_failed(r))
        return r;
    xmlNodePtr node = nullptr;
    r = GetPoolPropertyNode(doc.get(), pool, element, &node);
    if (qx_failed(r))
        return r;
    // libxml2 returns an allocated copy of the content here, unlike the borrowed node above, so
    // XmlText has to own it.
    XmlText content(xmlNodeGetContent(node));
    if (!content)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    return qx_guard_allocation([&] { *text = reinterpret_cast<const char*>(content.get()); });
}

// The file is written only after the pool is found, removed and the tree serialized, so an earlier
// failure leaves it as it was.
qx_result RemovePoolTagFromVPD(const char* folder, const QXGUID& pool_guid)
{
    StoreLock lock;
    const std::string path = GetVPFileName(folder, VPFileKind::Definition);
    xmlDocPtr raw = nullptr;
    qx_result r = ParseVPDFile(path, &raw);
    if (qx_failed(r))
        return r;
    XmlDoc doc(raw);
    xmlNodePtr pool_node = GetPoolNodeFromDocByGUID(doc.get(), pool_guid);
    if (pool_node == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Couldn't get the xml node of pool %s in %s",
               GuidText(pool_guid).c_str(), path.c_str());
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    // Unlinking must come first: xmlFreeNode releases the node with its children but does not
    // detach it, and the parent and siblings would keep pointers to freed memory.
    xmlUnlinkNode(pool_node);
    xmlFreeNode(pool_node);
    // The folder's file holds other pools, which a pool file may not: it is
    // written whole and atomically without the one-pool check.
    std::string bytes;
    r = SerializeVPD(doc.get(), &bytes);
    if (qx_succeeded(r))
        r = WriteWholeFile(path, bytes, false);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to save the modified XML tree %s", path.c_str());
    return r;
}

} // namespace vpstore
