/*
 * Turns one JSON text into Python objects by recursive descent over its bytes. loadJsonText makes
 * a Loader for the text, has it read a single value and accepts only space after it. The Loader's
 * methods share one cursor, p_: value() picks a reader by the first byte, and containers call back
 * into value() for what they hold. A nullptr travels up through the containers, each dropping what
 * it had built, and ends as an empty py::object with the Python error cleared. Python objects are
 * made throughout, so the interpreter must be held.
 */
#include "scripting/JsonLoads.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// Just the four blanks JSON allows; isspace would also accept vertical tab and form feed.
bool jsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 tests for.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// UTF-8 bytes after the first have the form 10xxxxxx.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Integers of up to 18 digits fit 64 bits for certain; longer ones go to the
// interpreter's own reading, with its limit on the digits of a str.
constexpr std::ptrdiff_t kMachineDigits = 18;

// One text, read from its first byte on. Every method returns a new
// reference, or nullptr (an error may be set) where the scanner would raise.
class Loader final {
public:
    // Text and constants are kept by pointer and reference, so both must outlive the loader.
    Loader(const char* begin, const char* end, const JsonConstants& constants)
        : p_(begin), end_(end), constants_(constants) {}
    // Drops only the loader's own references; a key used in a returned dict lives on through the
    // dict. The row stays filled after memo_ takes over, so both are released.
    ~Loader() {
        for (int i = 0; i < keptKeys_; ++i) Py_DECREF(keys_[static_cast<std::size_t>(i)]);
        Py_XDECREF(memo_);
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    void skipSpace() {
        while (p_ < end_ && jsonSpace(static_cast<unsigned char>(*p_))) ++p_;
    }
    bool atEnd() const { return p_ == end_; }

    // Expects leading space to be skipped already. On success p_ stands just past the value; after
    // nullptr its place means nothing and the whole read has to be given up.
    PyObject* value() {
        if (p_ == end_) return nullptr;
        switch (*p_) {
            case '"': ++p_; return string();
            case '{':
            case '[': {
                // Counted as the scanner counts each container it enters.
                if (Py_EnterRecursiveCall(" while decoding a JSON object from a unicode string") != 0) return nullptr;
                PyObject* made = *p_ == '{' ? object() : array();
                // Reached whether or not the container was made, which keeps the depth count
                // balanced. Nested containers pass through here too, so deep nesting ends in a
                // refusal by the interpreter's limit.
                Py_LeaveRecursiveCall();
                return made;
            }
            case 'n': return word("null", Py_None);
            case 't': return word("true", Py_True);
            case 'f': return word("false", Py_False);
            case 'N': return word("NaN", constants_.nan.ptr());
            case 'I': return word("Infinity", constants_.infinity.ptr());
            case '-':
                if (end_ - p_ > 1 && p_[1] == 'I') return word("-Infinity", constants_.negativeInfinity.ptr());
                return number();
            default: return digit(static_cast<unsigned char>(*p_)) ? number() : nullptr;
        }
    }

private:
    // `made` is borrowed and gets its own reference on a match. Nothing checks what follows the
    // word: "nullx" gives None here, and the x is refused by the caller, which wants a comma, a
    // closing bracket or the end.
    PyObject* word(const char* text, PyObject* made) {
        const auto size = static_cast<std::ptrdiff_t>(std::strlen(text));
        if (end_ - p_ < size || std::memcmp(p_, text, static_cast<std::size_t>(size)) != 0) return nullptr;
        if (made == nullptr) return nullptr;
        p_ += size;
        Py_INCREF(made);
        return made;
    }

    // The common short decimal without a library call: a mantissa of at
    // most 2^53 and a power of ten of at most 22 are both exact doubles, so
    // one multiplication or division rounds the value correctly, as float()
    // does. False for anything else, which the general reading takes.
    bool exactDecimal(const char* digits, const char* integerEnd, const char* fractionEnd, const char* exponentDigits,
                      bool exponentNegative, double& out) const {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;
        // The point itself lies between integerEnd and fractionEnd, hence the minus one; the two
        // are equal when there is no fraction.
        const std::ptrdiff_t fractionDigits = fractionEnd > integerEnd ? fractionEnd - integerEnd - 1 : 0;
        // Nineteen digits stay below 10^19, which fits 64 unsigned bits, so the sums below cannot
        // wrap before the mantissa is compared. Without an exponent, exponentDigits equals p_ and
        // counts as zero digits.
        if ((integerEnd - digits) + fractionDigits > 19 || p_ - exponentDigits > 3) return false;
        std::uint64_t mantissa = 0;
        for (const char* d = digits; d < integerEnd; ++d) mantissa = mantissa * 10 + static_cast<unsigned>(*d - '0');
        for (const char* d = integerEnd + 1; d < fractionEnd; ++d)
            mantissa = mantissa * 10 + static_cast<unsigned>(*d - '0');
        if (mantissa > kExactMantissa) return false;
        int exponent = 0;
        for (const char* d = exponentDigits; d < p_; ++d) exponent = exponent * 10 + (*d - '0');
        // For 12.5e3 the mantissa is 125 and the power 3 - 1 = 2, giving 125 * 100 = 12500. For
        // 0.25 it is 25 and -2, giving 25 / 100.
        const auto power = static_cast<int>((exponentNegative ? -exponent : exponent) - fractionDigits);
        if (power < -22 || power > 22) return false;
        const auto value = static_cast<double>(mantissa);
        // A negative power divides by the exact 10^n; multiplying by 10^-n, which a double cannot
        // hold exactly, would round twice.
        out = power < 0 ? value / kPowers[-power] : value * kPowers[power];
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, an exponent without
    // digits left to what follows.
    PyObject* number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return nullptr;
        // Digits are taken without the sign, which the short paths apply at the end.
        const char* digits = p_;
        if (*p_ >= '1' && *p_ <= '9') {
            ++p_;
            while (p_ < end_ && digit(static_cast<unsigned char>(*p_))) ++p_;
        } else if (*p_ == '0') {
            // Nothing more is taken after a leading zero: "012" reads as 0, and the caller then
            // refuses the 1.
            ++p_;
        } else {
            return nullptr;
        }
        const char* integerEnd = p_;
        const char* fractionEnd = p_;
        bool isFloat = false;
        // A point without a digit after it stays unread, so "1." gives 1 and the caller meets the
        // point.
        if (end_ - p_ > 1 && *p_ == '.' && digit(static_cast<unsigned char>(p_[1]))) {
            p_ += 2;
            while (p_ < end_ && digit(static_cast<unsigned char>(*p_))) ++p_;
            fractionEnd = p_;
            isFloat = true;
        }
        const char* exponentDigits = p_;
        bool exponentNegative = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* exponent = p_;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponentNegative = *p_++ == '-';
            exponentDigits = p_;
            while (p_ < end_ && digit(static_cast<unsigned char>(*p_))) ++p_;
            if (p_ == exponentDigits) {
                // For "1e" or "1e+" the cursor goes back to the e. exponentDigits must follow it,
                // so that exactDecimal sees no exponent digits; a minus already noted then negates
                // zero and changes nothing.
                p_ = exponent;
                exponentDigits = p_;
            } else {
                isFloat = true;
            }
        }
        // The sign is not counted, and 18 nines are well below 2^63, so neither the sum nor its
        // negation overflows.
        if (!isFloat && integerEnd - digits <= kMachineDigits) {
            long long integer = 0;
            for (const char* d = digits; d < integerEnd; ++d) integer = integer * 10 + (*d - '0');
            return PyLong_FromLongLong(negative ? -integer : integer);
        }
        if (isFloat) {
            double exact = 0;
            // Negating the finished double keeps the sign of -0.0, which an integer zero could not
            // carry.
            if (exactDecimal(digits, integerEnd, fractionEnd, exponentDigits, exponentNegative, exact))
                return PyFloat_FromDouble(negative ? -exact : exact);
            // Correctly rounded, as float() reads it; a value out of range
            // (an infinity, or one that underflows) is left to float()'s own
            // reading below.
            double read = 0;
            // Reads from `start`, so the minus sign is included here.
            const auto [end, error] = std::from_chars(start, p_, read, std::chars_format::general);
            if (error == std::errc() && end == p_) return PyFloat_FromDouble(read);
        }
        // float() and int() of the number's text, as the scanner makes them.
        const std::string text(start, p_);
        // The copy supplies the terminating zero byte both calls need, which the viewed text does
        // not promise. Too many digits make this call fail with an error set.
        if (!isFloat) return PyLong_FromString(text.c_str(), nullptr, 10);
        // Without an overflow exception named, a value too large comes back as an infinity: 1e999
        // reads as inf.
        const double read = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        // -1.0 is also a valid result, so only the error indicator tells a failure apart.
        if (read == -1.0 && PyErr_Occurred() != nullptr) return nullptr;
        return PyFloat_FromDouble(read);
    }

    // From just after the opening quote to just after the closing one.
    PyObject* string() {
        // One scan settles the way: plain ASCII is copied, other text goes through the strict
        // UTF-8 decoder, and the first backslash hands over to escapedString, which starts again
        // from `begin`.
        const char* begin = p_;
        bool ascii = true;
        for (const char* q = begin; q < end_; ++q) {
            const auto c = static_cast<unsigned char>(*q);
            // Bytes of a multi-byte character are all at least 0x80, so a quote found bytewise is
            // a real one.
            if (c == '"') {
                p_ = q + 1;
                const auto size = static_cast<Py_ssize_t>(q - begin);
                if (!ascii) return PyUnicode_DecodeUTF8(begin, size, nullptr);
                // A largest character of 127 gives one byte per character, so the text can be
                // copied straight in. An empty string may be a shared object and is not written
                // to.
                PyObject* made = PyUnicode_New(size, 127);
                if (made != nullptr && size > 0)
                    std::memcpy(PyUnicode_1BYTE_DATA(made), begin, static_cast<std::size_t>(size));
                return made;
            }
            if (c == '\\') return escapedString(begin);
            // Control characters are refused, as the strict decoder does.
            if (c < 0x20) return nullptr;
            if (c >= 0x80) ascii = false;
        }
        return nullptr;
    }

    // `out` is set only when all four digits are good. A string that closes too early fails as
    // well, since the quote is no hex digit.
    bool hex4(const char* at, Py_UCS4& out) const {
        if (end_ - at < 4) return false;
        Py_UCS4 made = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(static_cast<unsigned char>(at[i]));
            if (v < 0) return false;
            made = (made << 4) | static_cast<Py_UCS4>(v);
        }
        out = made;
        return true;
    }

    // One well-formed UTF-8 sequence from `q` (its first byte at least 0x80),
    // as the strict decoder accepts them: no overlong forms, no surrogates,
    // nothing past U+10FFFF.
    bool utf8(const char*& q, Py_UCS4& out) const {
        // q and `out` change only on success. Leads 0xC0 and 0xC1 could only begin overlong forms,
        // so the two-byte range starts at 0xC2.
        const auto lead = static_cast<unsigned char>(q[0]);
        const std::ptrdiff_t left = end_ - q;
        auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(q[i]); };
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (left < 2 || !continuation(at(1))) return false;
            out = (static_cast<Py_UCS4>(lead & 0x1F) << 6) | (at(1) & 0x3F);
            q += 2;
            return true;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (left < 3 || !continuation(at(1)) || !continuation(at(2))) return false;
            // Below 0xA0 the code would be under U+0800, which two bytes can hold.
            if (lead == 0xE0 && at(1) < 0xA0) return false;
            // Above 0x9F the code would fall into the surrogates, U+D800 to U+DFFF.
            if (lead == 0xED && at(1) > 0x9F) return false;
            // For E2 82 AC this is 0x2000 + 0x80 + 0x2C = U+20AC.
            out =
                (static_cast<Py_UCS4>(lead & 0x0F) << 12) | (static_cast<Py_UCS4>(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
            q += 3;
            return true;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (left < 4 || !continuation(at(1)) || !continuation(at(2)) || !continuation(at(3))) return false;
            // The same two limits for four bytes: under 0x90 the code would be below U+10000, and
            // after 0xF4 anything over 0x8F would pass U+10FFFF.
            if (lead == 0xF0 && at(1) < 0x90) return false;
            if (lead == 0xF4 && at(1) > 0x8F) return false;
            out = (static_cast<Py_UCS4>(lead & 0x07) << 18) | (static_cast<Py_UCS4>(at(1) & 0x3F) << 12) |
                  (static_cast<Py_UCS4>(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
            q += 4;
            return true;
        }
        return false;
    }

    // A string with escapes, read again from its start. \uXXXX escapes of a
    // high and a low surrogate in a row make one character; any other
    // surrogate stays as it is, as the scanner leaves it.
    PyObject* escapedString(const char* begin) {
        // Clearing keeps the capacity, so later escaped strings of the text can reuse the buffer.
        wide_.clear();
        const char* q = begin;
        while (q < end_) {
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                p_ = q + 1;
                // Python narrows the four-byte characters to the smallest kind that holds them,
                // the canonical form sameText relies on.
                return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, wide_.data(),
                                                 static_cast<Py_ssize_t>(wide_.size()));
            }
            // Checked again because string() stopped at the first backslash and has not seen the
            // bytes after it.
            if (c < 0x20) return nullptr;
            if (c < 0x80) {
                if (c != '\\') {
                    wide_.push_back(c);
                    ++q;
                    continue;
                }
                if (end_ - q < 2) return nullptr;
                const char kind = q[1];
                q += 2;
                switch (kind) {
                    case '"':
                    case '\\':
                    case '/': wide_.push_back(static_cast<Py_UCS4>(kind)); break;
                    case 'b': wide_.push_back('\b'); break;
                    case 'f': wide_.push_back('\f'); break;
                    case 'n': wide_.push_back('\n'); break;
                    case 'r': wide_.push_back('\r'); break;
                    case 't': wide_.push_back('\t'); break;
                    case 'u': {
                        Py_UCS4 code = 0;
                        if (!hex4(q, code)) return nullptr;
                        q += 4;
                        if (code >= 0xD800 && code <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
                            Py_UCS4 low = 0;
                            if (!hex4(q + 2, low)) return nullptr;
                            // If the second escape is no low surrogate, q stays before it and the
                            // next round reads it by itself, so it may still begin a pair of its
                            // own.
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                                q += 6;
                            }
                        }
                        wide_.push_back(code);
                        break;
                    }
                    default: return nullptr;
                }
                continue;
            }
            Py_UCS4 code = 0;
            if (!utf8(q, code)) return nullptr;
            wide_.push_back(code);
        }
        return nullptr;
    }

    static bool sameText(PyObject* a, PyObject* b) {
        // Both made here in their canonical form: equal texts have one kind.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        // The length counts characters, and the kind is their width in bytes, so their product is
        // the size to compare.
        return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                           static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
    }

    // Equal keys of one text are one object, as the scanner's memo makes them.
    // The first few keys are kept in a row and compared as they come (params
    // hold a handful); a dict takes over past them.
    PyObject* memoized(PyObject* key) {
        // Takes over the caller's reference to `key` and returns a new one to the object to use.
        // The key is released on failure too, so object() must not drop it again.
        if (memo_ == nullptr) {
            for (int i = 0; i < keptKeys_; ++i) {
                PyObject* kept = keys_[static_cast<std::size_t>(i)];
                if (!sameText(kept, key)) continue;
                Py_INCREF(kept);
                Py_DECREF(key);
                return kept;
            }
            if (keptKeys_ < static_cast<int>(keys_.size())) {
                // One reference for the row, while the caller's own goes back as the result.
                Py_INCREF(key);
                keys_[static_cast<std::size_t>(keptKeys_++)] = key;
                return key;
            }
            // Reached at the ninth distinct key. The eight kept ones are copied in so that later
            // repeats still find the same objects.
            memo_ = PyDict_New();
            for (int i = 0; memo_ != nullptr && i < keptKeys_; ++i) {
                PyObject* kept = keys_[static_cast<std::size_t>(i)];
                // Clearing memo_ also ends the loop and leads to the failure below.
                if (PyDict_SetItem(memo_, kept, kept) != 0) Py_CLEAR(memo_);
            }
            if (memo_ == nullptr) {
                Py_DECREF(key);
                return nullptr;
            }
        }
        // Returns a borrowed reference to the stored equal key, or to `key` itself when it is new,
        // so one is added before the caller's is dropped; nullptr on an error.
        PyObject* kept = PyDict_SetDefault(memo_, key, key);
        Py_XINCREF(kept);
        Py_DECREF(key);
        return kept;
    }

    PyObject* object() {
        ++p_;
        skipSpace();
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return nullptr;
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return dict;
        }
        while (true) {
            // A quote is required after a comma as well, so {"a":1,} is refused.
            if (p_ == end_ || *p_ != '"') break;
            ++p_;
            PyObject* key = string();
            if (key == nullptr || (key = memoized(key)) == nullptr) break;
            skipSpace();
            if (p_ == end_ || *p_ != ':') {
                Py_DECREF(key);
                break;
            }
            ++p_;
            skipSpace();
            PyObject* item = value();
            if (item == nullptr) {
                Py_DECREF(key);
                break;
            }
            // The first place of a key, its last value.
            const int set = PyDict_SetItem(dict, key, item);
            // The dict takes references of its own, so both are dropped whether or not the entry
            // was stored.
            Py_DECREF(key);
            Py_DECREF(item);
            if (set != 0) break;
            skipSpace();
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return dict;
            }
            if (p_ == end_ || *p_ != ',') break;
            ++p_;
            skipSpace();
        }
        // The common exit for failures; dropping the dict also lets go of the entries stored so
        // far.
        Py_DECREF(dict);
        return nullptr;
    }

    PyObject* array() {
        ++p_;
        skipSpace();
        PyObject* list = PyList_New(0);
        if (list == nullptr) return nullptr;
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return list;
        }
        while (true) {
            // value() has no case for a closing bracket, so [1,] is refused here.
            PyObject* item = value();
            if (item == nullptr) break;
            const int appended = PyList_Append(list, item);
            // The list holds its own reference once the item is appended.
            Py_DECREF(item);
            if (appended != 0) break;
            skipSpace();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return list;
            }
            if (p_ == end_ || *p_ != ',') break;
            ++p_;
            skipSpace();
        }
        Py_DECREF(list);
        return nullptr;
    }

    const char* p_;
    const char* end_;
    const JsonConstants& constants_;
    std::array<PyObject*, 8> keys_{};
    int keptKeys_ = 0;
    PyObject* memo_ = nullptr;
    std::vector<Py_UCS4> wide_;
};

}  // namespace

py::object loadJsonText(std::string_view text, const JsonConstants& constants) {
    // The scanner is entered through a call, which counts once more.
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
        PyErr_Clear();
        return {};
    }
    PyObject* made = nullptr;
    {
        // The inner block ends the loader, and with it its key references, before the result is
        // looked at.
        Loader loader(text.data(), text.data() + text.size(), constants);
        loader.skipSpace();
        made = loader.value();
        if (made != nullptr) {
            loader.skipSpace();
            // Anything but space after the value refuses the whole text, as with "1 2".
            if (!loader.atEnd()) Py_CLEAR(made);
        }
    }
    Py_LeaveRecursiveCall();
    if (made == nullptr) {
        // Some refusals set a Python error and others none; clearing covers both, so the caller
        // sees just an empty object, whatever the reason.
        PyErr_Clear();
        return {};
    }
    // Hands over the one reference held here without adding another.
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace arvane::scripting
