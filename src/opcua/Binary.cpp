/*
 * Encodes and decodes the OPC UA built-in types as little-endian bytes. The reader methods mirror
 * the writer methods, so field order, mask bits and length conventions have to change on both
 * sides together. The writer appends to one buffer, while the reader moves a single position
 * forward through take, where truncation is caught. Optional fields are announced by a mask byte
 * ahead of them. Variant, DataValue and DiagnosticInfo can nest, so their readers count levels
 * with DepthGuard. A failed read throws DecodeError and may leave the target partly filled.
 */
#include "opcua/Binary.h"

#include <bit>
#include <cstring>
#include <limits>

namespace arvane::opcua {

namespace {

// The low six bits of the first NodeId byte select one of these layouts. The two flags further
// down use the top two bits, so both can be joined with a plain OR.
constexpr std::uint8_t kNodeIdTwoByte = 0;
constexpr std::uint8_t kNodeIdFourByte = 1;
constexpr std::uint8_t kNodeIdNumeric = 2;
constexpr std::uint8_t kNodeIdString = 3;
constexpr std::uint8_t kNodeIdGuid = 4;
constexpr std::uint8_t kNodeIdByteString = 5;
constexpr std::uint8_t kNamespaceUriFlag = 0x80;
constexpr std::uint8_t kServerIndexFlag = 0x40;

// These share a byte with the built-in type number, which is left with the low six bits.
constexpr std::uint8_t kVariantArrayFlag = 0x80;
constexpr std::uint8_t kVariantDimensionsFlag = 0x40;

}  // namespace

// ---- writer -------------------------------------------------------------

void BinaryWriter::write(float v) { writeLe(std::bit_cast<std::uint32_t>(v)); }
// bit_cast keeps the exact bit pattern, NaN payloads included, and leaves the byte order to the
// integer path.
void BinaryWriter::write(double v) { writeLe(std::bit_cast<std::uint64_t>(v)); }

// The length counts bytes and there is no terminator: "ab" becomes 02 00 00 00 61 62. An empty
// string becomes FF FF FF FF, so null and empty cannot be told apart after a round trip.
void BinaryWriter::write(const std::string& v) {
    if (v.empty()) {
        write(std::int32_t{-1});
        return;
    }
    write(static_cast<std::int32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

void BinaryWriter::writeBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        write(std::int32_t{-1});
        return;
    }
    write(static_cast<std::int32_t>(bytes.size()));
    writeRaw(bytes);
}

// The first three parts are integers and go out low byte first; data4 is a plain byte sequence and
// keeps its order.
void BinaryWriter::write(const Guid& v) {
    write(v.data1);
    write(v.data2);
    write(v.data3);
    writeRaw(v.data4);
}

namespace {

// Picks the shortest layout that holds a numeric id. Namespace 0 with id 85 takes two bytes, 00
// 55; namespace 2 with id 300 takes four, 01 02 2C 01; namespace 2 with id 70000 takes seven,
// since the id exceeds 0xFFFF. `flags` is merged here because it shares the first byte with the
// layout.
void writeNodeIdBody(BinaryWriter& w, const NodeId& v, std::uint8_t flags) {
    if (const auto* num = std::get_if<std::uint32_t>(&v.identifier)) {
        // This layout has no room for a namespace and the reader fills in 0, so a small id in
        // another namespace must fall through.
        if (v.namespaceIndex == 0 && *num <= 0xFF) {
            w.write(static_cast<std::uint8_t>(kNodeIdTwoByte | flags));
            w.write(static_cast<std::uint8_t>(*num));
        } else if (v.namespaceIndex <= 0xFF && *num <= 0xFFFF) {
            w.write(static_cast<std::uint8_t>(kNodeIdFourByte | flags));
            w.write(static_cast<std::uint8_t>(v.namespaceIndex));
            w.write(static_cast<std::uint16_t>(*num));
        } else {
            w.write(static_cast<std::uint8_t>(kNodeIdNumeric | flags));
            w.write(v.namespaceIndex);
            w.write(*num);
        }
    } else if (const auto* s = std::get_if<std::string>(&v.identifier)) {
        w.write(static_cast<std::uint8_t>(kNodeIdString | flags));
        w.write(v.namespaceIndex);
        w.write(*s);
    } else if (const auto* g = std::get_if<Guid>(&v.identifier)) {
        w.write(static_cast<std::uint8_t>(kNodeIdGuid | flags));
        w.write(v.namespaceIndex);
        w.write(*g);
    } else {
        w.write(static_cast<std::uint8_t>(kNodeIdByteString | flags));
        w.write(v.namespaceIndex);
        // The one alternative left; std::get would throw if the identifier held something else.
        w.write(std::get<ByteString>(v.identifier));
    }
}

}  // namespace

void BinaryWriter::write(const NodeId& v) { writeNodeIdBody(*this, v, 0); }

// The flags sit in the first byte of the body, so they are worked out before it is written. The
// fields they announce follow the body, the URI ahead of the server index.
void BinaryWriter::write(const ExpandedNodeId& v) {
    std::uint8_t flags = 0;
    if (!v.namespaceUri.empty()) flags |= kNamespaceUriFlag;
    if (v.serverIndex != 0) flags |= kServerIndexFlag;
    writeNodeIdBody(*this, v.nodeId, flags);
    if (!v.namespaceUri.empty()) write(v.namespaceUri);
    if (v.serverIndex != 0) write(v.serverIndex);
}

void BinaryWriter::write(const QualifiedName& v) {
    write(v.namespaceIndex);
    write(v.name);
}

// Empty parts take no bytes beyond their clear mask bit: a text without a locale gives mask 0x02
// and then just the text.
void BinaryWriter::write(const LocalizedText& v) {
    std::uint8_t mask = 0;
    if (!v.locale.empty()) mask |= 0x01;
    if (!v.text.empty()) mask |= 0x02;
    write(mask);
    if (!v.locale.empty()) write(v.locale);
    if (!v.text.empty()) write(v.text);
}

void BinaryWriter::write(const ExtensionObject& v) {
    write(v.typeId);
    write(static_cast<std::uint8_t>(v.encoding));
    // Without a body the length is left out as well, and the reader stops at the same point.
    if (v.encoding == ExtensionObject::Encoding::None) return;
    // An empty body with an encoding set gets length 0 here, not the -1 that writeBytes would
    // give; the reader accepts both.
    write(static_cast<std::int32_t>(v.body.size()));
    writeRaw(v.body);
}

// Field order does not follow the mask bits: source picoseconds have bit 0x10 but come before the
// server timestamp with bit 0x08. With both timestamps and source picoseconds set, the mask is
// 0x1C and the order is source time, source picoseconds, server time.
void BinaryWriter::write(const DataValue& v) {
    std::uint8_t mask = 0;
    if (v.value) mask |= 0x01;
    if (v.status) mask |= 0x02;
    if (v.sourceTimestamp) mask |= 0x04;
    if (v.serverTimestamp) mask |= 0x08;
    if (v.sourcePicoseconds) mask |= 0x10;
    if (v.serverPicoseconds) mask |= 0x20;
    write(mask);
    if (v.value) write(*v.value);
    if (v.status) write(*v.status);
    if (v.sourceTimestamp) write(*v.sourceTimestamp);
    if (v.sourcePicoseconds) write(*v.sourcePicoseconds);
    if (v.serverTimestamp) write(*v.serverTimestamp);
    if (v.serverPicoseconds) write(*v.serverPicoseconds);
}

// Writes the bare value without its type, which the Variant mask has to state beforehand.
void BinaryWriter::writeScalar(const Scalar& v) {
    std::visit(
        [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // A null value takes no bytes; the type number in the mask is all there is of it.
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>> ||
                                 std::is_same_v<T, std::shared_ptr<Variant>> ||
                                 std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
                using Inner = typename T::element_type;
                // An empty pointer is written as a default object, so the element keeps its place
                // and those after it stay aligned.
                write(x ? *x : Inner{});
            } else {
                write(x);
            }
        },
        v);
}

// The type is stated once for a whole array, so the elements must all hold that type or the reader
// would misread the bytes. An Int32 array, type 6, starts with 0x86, or with 0xC6 when dimensions
// follow.
void BinaryWriter::write(const Variant& v) {
    const auto type = static_cast<std::uint8_t>(v.type());
    if (!v.isArray) {
        write(type);
        writeScalar(v.value);
        return;
    }
    std::uint8_t mask = type | kVariantArrayFlag;
    if (!v.dimensions.empty()) mask |= kVariantDimensionsFlag;
    write(mask);
    write(static_cast<std::int32_t>(v.array.size()));
    for (const auto& e : v.array) writeScalar(e);
    // Dimensions come after the elements, at which point the reader already knows the count to
    // compare them with.
    if (!v.dimensions.empty()) write(v.dimensions);
}

// As in DataValue, bit order and field order differ: the locale has bit 0x08 but goes out before
// the localized text with bit 0x04. The inner info comes last and repeats this layout through
// recursion.
void BinaryWriter::write(const DiagnosticInfo& v) {
    std::uint8_t mask = 0;
    if (v.symbolicId) mask |= 0x01;
    if (v.namespaceUri) mask |= 0x02;
    if (v.localizedText) mask |= 0x04;
    if (v.locale) mask |= 0x08;
    if (v.additionalInfo) mask |= 0x10;
    if (v.innerStatusCode) mask |= 0x20;
    if (v.innerDiagnosticInfo) mask |= 0x40;
    write(mask);
    if (v.symbolicId) write(*v.symbolicId);
    if (v.namespaceUri) write(*v.namespaceUri);
    if (v.locale) write(*v.locale);
    if (v.localizedText) write(*v.localizedText);
    if (v.additionalInfo) write(*v.additionalInfo);
    if (v.innerStatusCode) write(*v.innerStatusCode);
    if (v.innerDiagnosticInfo) write(*v.innerDiagnosticInfo);
}

// ---- reader -------------------------------------------------------------

BinaryReader::DepthGuard::DepthGuard(BinaryReader& r) : r_(r) {
    // A constructor that throws gets no destructor call, so the level is taken back by hand before
    // the throw. With maxDepth 32, the 33rd open level is refused.
    if (++r_.depth_ > r_.limits_.maxDepth) {
        --r_.depth_;
        throw DecodeError("nesting too deep");
    }
}

// Input is consumed here and nowhere else. Comparing `n` with what remains, instead of adding it
// to pos_, cannot wrap for a huge `n`. The span points into the input, so callers copy what they
// want to keep.
std::span<const std::uint8_t> BinaryReader::take(std::size_t n) {
    if (n > remaining()) throw DecodeError("message truncated");
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
}

void BinaryReader::read(float& v) { v = std::bit_cast<float>(readLe<std::uint32_t>()); }
void BinaryReader::read(double& v) { v = std::bit_cast<double>(readLe<std::uint64_t>()); }

std::size_t BinaryReader::arrayLength(std::size_t minElementSize) {
    std::int32_t n = 0;
    read(n);
    if (n < 0) {
        if (n != -1) throw DecodeError("negative array length");
        return 0;
    }
    // Negative values are gone by now, so the unsigned cast keeps the number as it was.
    if (static_cast<std::uint32_t>(n) > limits_.maxArrayLength) throw DecodeError("array too long");
    // With 4 bytes left, a length of 5 at one byte each throws here, before a caller reserves
    // space for it. A minimum size of 0 switches this check off.
    if (static_cast<std::size_t>(n) * minElementSize > remaining()) throw DecodeError("array longer than message");
    return static_cast<std::size_t>(n);
}

void BinaryReader::read(std::string& v) {
    std::int32_t n = 0;
    read(n);
    if (n < 0) {
        if (n != -1) throw DecodeError("negative string length");
        v.clear();
        return;
    }
    // Applies even when all the bytes are present, so the limit also caps what a complete message
    // can make the reader copy.
    if (static_cast<std::uint32_t>(n) > limits_.maxStringLength) throw DecodeError("string too long");
    auto b = take(static_cast<std::size_t>(n));
    // Passing the size keeps zero bytes inside the string.
    v.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

// Replaces the contents of `out`. Null and zero length both leave it empty.
void BinaryReader::readBytes(Bytes& out) {
    std::int32_t n = 0;
    read(n);
    if (n < 0) {
        if (n != -1) throw DecodeError("negative byte string length");
        out.clear();
        return;
    }
    if (static_cast<std::uint32_t>(n) > limits_.maxByteStringLength) throw DecodeError("byte string too long");
    auto b = take(static_cast<std::size_t>(n));
    out.assign(b.begin(), b.end());
}

void BinaryReader::read(Guid& v) {
    read(v.data1);
    read(v.data2);
    read(v.data3);
    auto b = take(8);
    std::memcpy(v.data4.data(), b.data(), 8);
}

namespace {

// Returns the top two bits without judging them, because a plain NodeId must have none while an
// ExpandedNodeId uses them to find its extra fields. A first byte of 0x81 means the four-byte
// layout with a namespace URI after the body.
std::uint8_t readNodeIdBody(BinaryReader& r, NodeId& v) {
    std::uint8_t encoding = 0;
    r.read(encoding);
    switch (encoding & 0x3F) {
        case kNodeIdTwoByte: {
            std::uint8_t id = 0;
            r.read(id);
            v = NodeId(0, std::uint32_t{id});
            break;
        }
        case kNodeIdFourByte: {
            // The namespace is one byte wide in this layout and two in the ones below.
            std::uint8_t ns = 0;
            std::uint16_t id = 0;
            r.read(ns);
            r.read(id);
            v = NodeId(ns, std::uint32_t{id});
            break;
        }
        case kNodeIdNumeric: {
            std::uint16_t ns = 0;
            std::uint32_t id = 0;
            r.read(ns);
            r.read(id);
            v = NodeId(ns, id);
            break;
        }
        case kNodeIdString: {
            std::uint16_t ns = 0;
            std::string id;
            r.read(ns);
            r.read(id);
            v = NodeId(ns, std::move(id));
            break;
        }
        case kNodeIdGuid: {
            std::uint16_t ns = 0;
            Guid id;
            r.read(ns);
            r.read(id);
            v = NodeId(ns, id);
            break;
        }
        case kNodeIdByteString: {
            std::uint16_t ns = 0;
            ByteString id;
            r.read(ns);
            r.read(id);
            v = NodeId(ns, std::move(id));
            break;
        }
        default:
            throw DecodeError("unknown NodeId encoding");
    }
    return encoding & 0xC0;
}

}  // namespace

void BinaryReader::read(NodeId& v) {
    if (readNodeIdBody(*this, v) != 0) throw DecodeError("expanded flags on a NodeId");
}

void BinaryReader::read(ExpandedNodeId& v) {
    const auto flags = readNodeIdBody(*this, v.nodeId);
    // Cleared first, so a reused object does not keep old values when the flags are absent.
    v.namespaceUri.clear();
    v.serverIndex = 0;
    if (flags & kNamespaceUriFlag) read(v.namespaceUri);
    if (flags & kServerIndexFlag) read(v.serverIndex);
}

void BinaryReader::read(QualifiedName& v) {
    read(v.namespaceIndex);
    read(v.name);
}

void BinaryReader::read(LocalizedText& v) {
    std::uint8_t mask = 0;
    read(mask);
    v = LocalizedText{};
    if (mask & 0x01) read(v.locale);
    if (mask & 0x02) read(v.text);
}

void BinaryReader::read(ExtensionObject& v) {
    read(v.typeId);
    std::uint8_t encoding = 0;
    read(encoding);
    // Checked before the cast, so `encoding` becomes one of the three values 0 to 2.
    if (encoding > 2) throw DecodeError("unknown extension object encoding");
    v.encoding = static_cast<ExtensionObject::Encoding>(encoding);
    v.body.clear();
    if (encoding == 0) return;
    // The body stays as raw bytes. Structures inside it are not parsed here, which is why no
    // DepthGuard is taken.
    readBytes(v.body);
}

void BinaryReader::read(DataValue& v) {
    // A DataValue can hold a Variant that holds another DataValue; both methods take a level, so
    // such a chain ends at maxDepth.
    DepthGuard guard(*this);
    std::uint8_t mask = 0;
    read(mask);
    v = DataValue{};
    // emplace creates the value inside the optional and returns a reference for read to fill, so a
    // set bit leaves the field present even if its value is zero.
    if (mask & 0x01) read(v.value.emplace());
    if (mask & 0x02) read(v.status.emplace());
    if (mask & 0x04) read(v.sourceTimestamp.emplace());
    // Read ahead of the server timestamp despite the higher bit, matching the writer.
    if (mask & 0x10) read(v.sourcePicoseconds.emplace());
    if (mask & 0x08) read(v.serverTimestamp.emplace());
    if (mask & 0x20) read(v.serverPicoseconds.emplace());
}

Scalar BinaryReader::readScalar(BuiltinType type) {
    // The type_identity argument carries just a type, from which T is deduced; read(x) then picks
    // the overload for it. T{} gives the value a defined start.
    auto as = [this]<class T>(std::type_identity<T>) -> Scalar {
        T x{};
        read(x);
        return Scalar(std::move(x));
    };
    switch (type) {
        case BuiltinType::Null: return Scalar{};
        case BuiltinType::Boolean: return as(std::type_identity<bool>{});
        case BuiltinType::SByte: return as(std::type_identity<std::int8_t>{});
        case BuiltinType::Byte: return as(std::type_identity<std::uint8_t>{});
        case BuiltinType::Int16: return as(std::type_identity<std::int16_t>{});
        case BuiltinType::UInt16: return as(std::type_identity<std::uint16_t>{});
        case BuiltinType::Int32: return as(std::type_identity<std::int32_t>{});
        case BuiltinType::UInt32: return as(std::type_identity<std::uint32_t>{});
        case BuiltinType::Int64: return as(std::type_identity<std::int64_t>{});
        case BuiltinType::UInt64: return as(std::type_identity<std::uint64_t>{});
        case BuiltinType::Float: return as(std::type_identity<float>{});
        case BuiltinType::Double: return as(std::type_identity<double>{});
        case BuiltinType::String: return as(std::type_identity<std::string>{});
        case BuiltinType::DateTime: return as(std::type_identity<DateTime>{});
        case BuiltinType::Guid: return as(std::type_identity<Guid>{});
        case BuiltinType::ByteString: return as(std::type_identity<ByteString>{});
        case BuiltinType::XmlElement: return as(std::type_identity<XmlElement>{});
        case BuiltinType::NodeId: return as(std::type_identity<NodeId>{});
        case BuiltinType::ExpandedNodeId: return as(std::type_identity<ExpandedNodeId>{});
        case BuiltinType::StatusCode: return as(std::type_identity<StatusCode>{});
        case BuiltinType::QualifiedName: return as(std::type_identity<QualifiedName>{});
        case BuiltinType::LocalizedText: return as(std::type_identity<LocalizedText>{});
        case BuiltinType::ExtensionObject: return as(std::type_identity<ExtensionObject>{});
        // The types that can nest are held through shared_ptr in Scalar, so the object is
        // allocated first and then read in place.
        case BuiltinType::DataValue: {
            auto p = std::make_shared<DataValue>();
            read(*p);
            return Scalar(std::move(p));
        }
        case BuiltinType::Variant: {
            auto p = std::make_shared<Variant>();
            read(*p);
            return Scalar(std::move(p));
        }
        case BuiltinType::DiagnosticInfo: {
            auto p = std::make_shared<DiagnosticInfo>();
            read(*p);
            return Scalar(std::move(p));
        }
    }
    throw DecodeError("unknown built-in type in Variant");
}

void BinaryReader::read(Variant& v) {
    DepthGuard guard(*this);
    std::uint8_t mask = 0;
    read(mask);
    const auto typeId = static_cast<std::uint8_t>(mask & 0x3F);
    // Six bits reach 63 while the last built-in type is 25, so the number is checked before it is
    // cast to the enum.
    if (typeId > static_cast<std::uint8_t>(BuiltinType::DiagnosticInfo)) throw DecodeError("unknown Variant type");
    const auto type = static_cast<BuiltinType>(typeId);
    v = Variant{};
    if (!(mask & kVariantArrayFlag)) {
        if (mask & kVariantDimensionsFlag) throw DecodeError("dimensions on a scalar Variant");
        v.value = readScalar(type);
        return;
    }
    // A nested Variant inside an array is itself a scalar-or-array, never
    // the same array again; depth still bounds the recursion.
    const std::size_t n = arrayLength(type == BuiltinType::Null ? 0 : 1);
    // Null elements take no bytes, so the remaining input could not bound their count; a nonzero
    // one is refused before the reserve below.
    if (type == BuiltinType::Null && n != 0) throw DecodeError("array of null Variant elements");
    v.isArray = true;
    v.arrayType = type;
    v.array.reserve(n);
    for (std::size_t i = 0; i < n; ++i) v.array.push_back(readScalar(type));
    if (mask & kVariantDimensionsFlag) {
        read(v.dimensions);
        std::uint64_t product = 1;
        for (auto d : v.dimensions) {
            if (d < 0) throw DecodeError("negative array dimension");
            product *= static_cast<std::uint64_t>(d);
            // The loop goes on only while the product is at most n, so the next multiplication by
            // a 32-bit dimension fits in 64 bits.
            if (product > n) break;
        }
        if (v.dimensions.empty() || product != n) throw DecodeError("array dimensions do not match its length");
    }
}

void BinaryReader::read(DiagnosticInfo& v) {
    // Inner infos recurse through this method, so a long chain is stopped by the guard before it
    // can exhaust the stack.
    DepthGuard guard(*this);
    std::uint8_t mask = 0;
    read(mask);
    v = DiagnosticInfo{};
    if (mask & 0x01) read(v.symbolicId.emplace());
    if (mask & 0x02) read(v.namespaceUri.emplace());
    // Locale before localized text, as the writer puts them, although its bit is the higher one.
    if (mask & 0x08) read(v.locale.emplace());
    if (mask & 0x04) read(v.localizedText.emplace());
    if (mask & 0x10) read(v.additionalInfo.emplace());
    if (mask & 0x20) read(v.innerStatusCode.emplace());
    if (mask & 0x40) {
        v.innerDiagnosticInfo = std::make_shared<DiagnosticInfo>();
        read(*v.innerDiagnosticInfo);
    }
}

}  // namespace arvane::opcua
