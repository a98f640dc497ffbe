/*
 * Parses XML text with libxml2 and answers look-ups by local name on the resulting tree.
 * XmlDocument::parse checks the size, parses, refuses a DTD and hands the tree to a shared owner;
 * root() then gives the first XmlElement, from which find, findAll, child and children lead to
 * others. An XmlElement is a bare pointer into that tree, so some copy of the XmlDocument must
 * outlive it.
 */
#include "video/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

namespace arvane::video {

namespace {

const xmlNode* asNode(const void* p) { return static_cast<const xmlNode*>(p); }

bool named(const xmlNode* node, std::string_view localName) {
    return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           localName == reinterpret_cast<const char*>(node->name);
}

// Searches depth-first and leaves out `node` itself. If a holds b and then x, and b holds an x
// too, a search from a gives the one inside b, though the other is nearer.
const xmlNode* firstMatch(const xmlNode* node, std::string_view localName) {
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, localName)) return c;
        if (const xmlNode* deeper = firstMatch(c, localName)) return deeper;
    }
    return nullptr;
}

void allMatches(const xmlNode* node, std::string_view localName, std::vector<const xmlNode*>& out) {
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, localName))
            out.push_back(c);
        else
            allMatches(c, localName, out);
    }
}

void silentErrors(void*, const char*, ...) {}

}  // namespace

std::string XmlElement::name() const {
    const xmlNode* n = asNode(node_);
    return n->name != nullptr ? reinterpret_cast<const char*>(n->name) : std::string();
}

std::string XmlElement::text() const {
    // libxml2 allocates this string, so it is copied out and then released with xmlFree.
    xmlChar* content = xmlNodeGetContent(asNode(node_));
    if (content == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

std::optional<std::string> XmlElement::attribute(std::string_view localName) const {
    for (const xmlAttr* a = asNode(node_)->properties; a != nullptr; a = a->next) {
        // Prefixes are not compared, so of two attributes that differ only in prefix the first
        // wins.
        if (a->name == nullptr || localName != reinterpret_cast<const char*>(a->name)) continue;
        xmlChar* value = xmlNodeListGetString(asNode(node_)->doc, a->children, 1);
        // An attribute that is present but empty gives an empty string, which keeps it apart from
        // the nullopt for an absent one.
        std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        if (value != nullptr) xmlFree(value);
        return out;
    }
    return std::nullopt;
}

std::optional<XmlElement> XmlElement::find(std::string_view localName) const {
    if (const xmlNode* n = firstMatch(asNode(node_), localName)) return XmlElement(n);
    return std::nullopt;
}

std::vector<XmlElement> XmlElement::findAll(std::string_view localName) const {
    std::vector<const xmlNode*> nodes;
    allMatches(asNode(node_), localName, nodes);
    std::vector<XmlElement> out;
    out.reserve(nodes.size());
    for (const xmlNode* n : nodes) out.push_back(XmlElement(n));
    return out;
}

std::vector<XmlElement> XmlElement::children() const {
    std::vector<XmlElement> out;
    for (const xmlNode* c = asNode(node_)->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(XmlElement(c));
    return out;
}

std::optional<XmlElement> XmlElement::child(std::string_view localName) const {
    for (const xmlNode* c = asNode(node_)->children; c != nullptr; c = c->next)
        if (named(c, localName)) return XmlElement(c);
    return std::nullopt;
}

std::optional<XmlDocument> XmlDocument::parse(std::string_view text) {
    // The cap of 1048576 bytes also keeps the cast to int below lossless.
    if (text.empty() || text.size() > kMaxXmlBytes) return std::nullopt;
    // Library set-up is shared by all threads, so it runs once even when several of them parse
    // their first document together.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, &silentErrors);
    });
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return std::nullopt;
    // Owned before the checks that follow, so a refused document is freed on return too.
    std::shared_ptr<void> owned(doc, [](void* d) { xmlFreeDoc(static_cast<xmlDoc*>(d)); });
    if (doc->intSubset != nullptr || doc->extSubset != nullptr || xmlDocGetRootElement(doc) == nullptr)
        return std::nullopt;
    XmlDocument out;
    out.doc_ = std::move(owned);
    return out;
}

XmlElement XmlDocument::root() const { return XmlElement(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_.get()))); }

}  // namespace arvane::video
