#pragma once
// A read-only XML document over libxml2 for camera replies (SOAP, WS-Discovery).
// Elements are found by local name whatever their namespace prefix. Documents
// with a DTD are refused (no entity tricks), nothing is fetched from the
// network, and the text is capped before it is parsed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::video {

inline constexpr std::size_t kMaxXmlBytes = 1024 * 1024;

class XmlElement {
public:
    // The element's local name, without prefix.
    std::string name() const;
    // All text below the element, entities decoded.
    std::string text() const;
    // The attribute's value by local name; nothing when absent.
    std::optional<std::string> attribute(std::string_view localName) const;
    // The first descendant (document order) with that local name.
    std::optional<XmlElement> find(std::string_view localName) const;
    // Every descendant with that local name, document order, not descending into matches.
    std::vector<XmlElement> findAll(std::string_view localName) const;
    // Direct child elements.
    std::vector<XmlElement> children() const;
    // The first direct child element with that local name.
    std::optional<XmlElement> child(std::string_view localName) const;

private:
    friend class XmlDocument;
    explicit XmlElement(const void* node) : node_(node) {}
    const void* node_;
};

class XmlDocument {
public:
    // Nothing when the text is over the cap, is not well-formed XML or carries a DTD.
    static std::optional<XmlDocument> parse(std::string_view text);
    XmlElement root() const;

private:
    std::shared_ptr<void> doc_;
};

}  // namespace arvane::video
