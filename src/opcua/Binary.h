/*
 * Turns values into bytes and back through two mirrored sets of overloads. Fixed-width numbers go
 * through writeLe and readLe, strings, byte strings and arrays put an Int32 length first, and
 * structures hand their fields to operator() from describe. The writer appends to a buffer it
 * borrows, while the reader views its input and keeps its own position, limits and depth. encode
 * and decode wrap this for a single value.
 */
#pragma once

// Binary encoding of the built-in types. One `describe(io, record)` per
// structure lists its fields in wire order; the same list drives encoding
// (BinaryWriter) and decoding (BinaryReader), so the two cannot drift apart.
// A hostile length, depth or truncation makes the reader throw DecodeError,
// which the message layer turns into BadDecodingError; nothing is allocated
// for a length the remaining bytes cannot hold.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "opcua/Types.h"

namespace arvane::opcua {

// String limits count bytes and the array limit counts elements. They apply in addition to the
// check against the remaining bytes.
struct DecodeLimits {
    std::uint32_t maxStringLength = 16 * 1024 * 1024;
    std::uint32_t maxByteStringLength = 16 * 1024 * 1024;
    std::uint32_t maxArrayLength = 1024 * 1024;
    std::uint32_t maxDepth = 32;  // nested Variant, DataValue, DiagnosticInfo, structures
};

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Declared ahead because Described names the writer before its definition.
class BinaryWriter;
class BinaryReader;

// Tested with the writer alone; to be read as well, a type needs a describe that also accepts a
// BinaryReader.
template <class T>
concept Described = requires(BinaryWriter& w, T& v) { describe(w, v); };

// The caller's buffer must outlive the writer. Bytes already in it are kept, since writing only
// appends.
class BinaryWriter {
public:
    explicit BinaryWriter(Bytes& out) : out_(out) {}

    void write(bool v) { out_.push_back(v ? 1 : 0); }
    void write(std::int8_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
    void write(std::uint8_t v) { out_.push_back(v); }
    void write(std::int16_t v) { writeLe(static_cast<std::uint16_t>(v)); }
    void write(std::uint16_t v) { writeLe(v); }
    void write(std::int32_t v) { writeLe(static_cast<std::uint32_t>(v)); }
    void write(std::uint32_t v) { writeLe(v); }
    void write(std::int64_t v) { writeLe(static_cast<std::uint64_t>(v)); }
    void write(std::uint64_t v) { writeLe(v); }
    void write(float v);
    void write(double v);
    void write(const std::string& v);  // empty is written as the null string
    void write(const DateTime& v) { write(v.ticks); }
    void write(const Guid& v);
    void write(const ByteString& v) { writeBytes(v.data); }
    void write(const XmlElement& v) { write(v.text); }
    void write(const NodeId& v);
    void write(const ExpandedNodeId& v);
    void write(const StatusCode& v) { write(v.code); }
    void write(const QualifiedName& v);
    void write(const LocalizedText& v);
    void write(const ExtensionObject& v);
    void write(const DataValue& v);
    void write(const Variant& v);
    void write(const DiagnosticInfo& v);
    // A non-template overload wins over an equally good template, so a byte buffer takes the byte
    // string form, with -1 for empty, instead of the vector form.
    void write(const Bytes& v) { writeBytes(v); }  // a ByteString field

    // Takes four bytes whatever the enum's underlying type. A one-byte field has to be cast first,
    // as the ExtensionObject encoding is.
    template <class E>
        requires std::is_enum_v<E>
    void write(E v) { write(static_cast<std::int32_t>(v)); }

    // An empty vector gets length 0, unlike strings and byte strings, which get -1.
    template <class T>
    void write(const std::vector<T>& v) {
        write(static_cast<std::int32_t>(v.size()));
        for (const auto& e : v) write(e);
    }

    // describe takes a mutable reference because the reader fills the same fields. The object may
    // really be const, so a describe must not change it while writing.
    template <Described T>
    void write(const T& v) { describe(*this, const_cast<T&>(v)); }

    // The comma fold runs from left to right, which makes argument order the wire order.
    template <class... T>
    void operator()(T&... fields) { (write(static_cast<const T&>(fields)), ...); }

    void writeBytes(std::span<const std::uint8_t> bytes);  // Int32 length + bytes, empty as null
    void writeRaw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void writeScalar(const Scalar& v);
    std::size_t size() const { return out_.size(); }
    Bytes& buffer() { return out_; }

private:
    template <class U>
    void writeLe(U v) {
        // Low byte first on any host: 0x1234 goes out as 34 12.
        for (std::size_t i = 0; i < sizeof(U); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes& out_;
};

class BinaryReader {
public:
    // The input is borrowed and must outlive the reader; the limits are copied, so a temporary
    // will do.
    BinaryReader(std::span<const std::uint8_t> in, const DecodeLimits& limits = DecodeLimits{})
        : in_(in), limits_(limits) {}

    void read(bool& v) { v = take(1)[0] != 0; }
    void read(std::int8_t& v) { v = static_cast<std::int8_t>(take(1)[0]); }
    void read(std::uint8_t& v) { v = take(1)[0]; }
    void read(std::int16_t& v) { v = static_cast<std::int16_t>(readLe<std::uint16_t>()); }
    void read(std::uint16_t& v) { v = readLe<std::uint16_t>(); }
    void read(std::int32_t& v) { v = static_cast<std::int32_t>(readLe<std::uint32_t>()); }
    void read(std::uint32_t& v) { v = readLe<std::uint32_t>(); }
    void read(std::int64_t& v) { v = static_cast<std::int64_t>(readLe<std::uint64_t>()); }
    void read(std::uint64_t& v) { v = readLe<std::uint64_t>(); }
    void read(float& v);
    void read(double& v);
    void read(std::string& v);
    void read(DateTime& v) { read(v.ticks); }
    void read(Guid& v);
    void read(ByteString& v) { readBytes(v.data); }
    void read(XmlElement& v) { read(v.text); }
    void read(NodeId& v);
    void read(ExpandedNodeId& v);
    void read(StatusCode& v) { read(v.code); }
    void read(QualifiedName& v);
    void read(LocalizedText& v);
    void read(ExtensionObject& v);
    void read(DataValue& v);
    void read(Variant& v);
    void read(DiagnosticInfo& v);
    void read(Bytes& v) { readBytes(v); }

    template <class E>
        requires std::is_enum_v<E>
    void read(E& v) {
        std::int32_t raw = 0;
        read(raw);
        v = static_cast<E>(raw);
    }

    template <class T>
    void read(std::vector<T>& v) {
        // Counts on at least one byte per element, so a length of 1000 with 10 bytes left throws
        // before anything is reserved.
        const std::size_t n = arrayLength(1);
        v.clear();
        v.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            v.emplace_back();
            read(v.back());
        }
    }

    template <Described T>
    void read(T& v) {
        // One level per nested structure, on the same counter as Variant, DataValue and
        // DiagnosticInfo.
        DepthGuard guard(*this);
        describe(*this, v);
    }

    template <class... T>
    void operator()(T&... fields) { (read(fields), ...); }

    void readBytes(Bytes& out);
    Scalar readScalar(BuiltinType type);
    std::span<const std::uint8_t> take(std::size_t n);
    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    const DecodeLimits& limits() const { return limits_; }

    // Reads an Int32 array length: -1 (null) is 0; a length the remaining
    // bytes cannot hold at `minElementSize` each, or above the limit, throws.
    std::size_t arrayLength(std::size_t minElementSize);

    // Holds one nesting level for as long as it is in scope; the destructor gives it back even
    // when an exception unwinds. Copies are deleted because each would lower the count again.
    class DepthGuard {
    public:
        explicit DepthGuard(BinaryReader& r);
        ~DepthGuard() { --r_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        BinaryReader& r_;
    };

private:
    template <class U>
    U readLe() {
        auto b = take(sizeof(U));
        U v = 0;
        // Widening to U before the shift matters: a byte is promoted to int, which cannot be
        // shifted by 32 bits or more for the upper half of a 64-bit value.
        for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
        return v;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    DecodeLimits limits_;
    std::uint32_t depth_ = 0;
};

// Encodes one value into fresh bytes.
template <class T>
Bytes encode(const T& value) {
    Bytes out;
    BinaryWriter w(out);
    w.write(value);
    return out;
}

// Decodes one value that must use all the bytes; throws DecodeError.
template <class T>
T decode(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = DecodeLimits{}) {
    BinaryReader r(bytes, limits);
    T value{};
    r.read(value);
    // Leftover bytes are an error here; to read several values in a row, use a BinaryReader
    // directly.
    if (r.remaining() != 0) throw DecodeError("trailing bytes after value");
    return value;
}

}  // namespace arvane::opcua
