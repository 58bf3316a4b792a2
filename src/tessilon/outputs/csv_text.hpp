// CSV text written straight into a str buffer, for the renderer's fast path.
//
// TextRows writes what the standard library's CSV writer, made with no
// dialect or format parameters, writes for a row: fields separated by ",",
// a field enclosed in double quotes only when it holds ",", '"', CR or LF,
// a double quote inside written twice, and CR LF after the row. Fields are
// taken as that writer takes them: a str (subclasses too) by its characters,
// None as nothing, anything else by str(), converted one after the other as
// the row is written. Also here: the ".6f" text of a float and the check
// that a str can be encoded as UTF-8, each a shortcut in the frame's shape.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ref.hpp"
#include "shortcut.hpp"

namespace csv_text {

using frame::not_taken;
using frame::Shortcut;
using frame::shortcuts;

// Fields of a report row.
inline constexpr std::size_t columns = 6;

// Characters that make the writer enclose a field in quotes.
inline constexpr std::array<bool, 128> kQuoteTriggers = [] {
    std::array<bool, 128> table{};
    table[','] = table['"'] = table['\r'] = table['\n'] = true;
    return table;
}();

template <class Char>
bool needs_quotes(const Char* data, Py_ssize_t length) noexcept {
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = data[i];
        if (c < 128 && kQuoteTriggers[c]) return true;
    }
    return false;
}

inline bool needs_quotes(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return needs_quotes(static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND: return needs_quotes(static_cast<const Py_UCS2*>(data), length);
        default: return needs_quotes(static_cast<const Py_UCS4*>(data), length);
    }
}

// A surrogate code point (U+D800..U+DFFF) in `data`: exactly the values
// whose bits above the low 11 read 0xD800. Scanned in blocks without an early
// exit inside a block, each test a mask and a compare of the character's own
// width, so the compiler can vectorise it.
template <class Char>
bool holds_surrogate(const Char* data, Py_ssize_t length) noexcept {
    constexpr Py_ssize_t kBlock = 64;
    constexpr auto kMask = static_cast<Char>(~Char{0x7FF});
    constexpr auto kSurrogate = static_cast<Char>(0xD800);
    Py_ssize_t i = 0;
    for (; i + kBlock <= length; i += kBlock) {
        Char hits = 0;
        for (Py_ssize_t j = 0; j < kBlock; ++j)
            hits |= static_cast<Char>((data[i + j] & kMask) == kSurrogate);
        if (hits != 0) return true;
    }
    Char hits = 0;
    for (; i < length; ++i) hits |= static_cast<Char>((data[i] & kMask) == kSurrogate);
    return hits != 0;
}

// Can UTF-8 encode `text`, a str? Every str but one that holds a lone
// surrogate, and only strs of 2 or 4 bytes per character can hold one; the
// scan runs no Python code and answers either way.
[[nodiscard]] inline Shortcut<bool> try_utf8_encodable(PyObject* text) noexcept {
    if constexpr (!shortcuts) return not_taken;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return true;
        case PyUnicode_2BYTE_KIND: return !holds_surrogate(static_cast<const Py_UCS2*>(data), length);
        default: return !holds_surrogate(static_cast<const Py_UCS4*>(data), length);
    }
}

// format(value, ".6f") of an exact float: the interpreter's own fixed-point
// conversion with six digits, which is all that float.__format__ does for
// ".6f" (it names no alignment, sign or grouping).
[[nodiscard]] inline Shortcut<frame::Ref> try_fixed_6(PyObject* value) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!PyFloat_CheckExact(value)) return not_taken;
    char* digits = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'f', 6, 0, nullptr);
    if (digits == nullptr) return frame::Ref();  // the answer is a failure, its exception set
    frame::Ref text = frame::Ref::steal(PyUnicode_FromString(digits));
    PyMem_Free(digits);
    return text;
}

// The decimal text of `value` at `out` (room for 20 bytes); returns its
// length.
inline std::size_t decimal(long long value, char* out) noexcept {
    char reversed[20];
    auto magnitude = static_cast<unsigned long long>(value);
    if (value < 0) magnitude = 0 - magnitude;
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t at = 0;
    if (value < 0) out[at++] = '-';
    while (n > 0) out[at++] = reversed[--n];
    return at;
}

// Rows of CSV text in one growing str. ASCII text, which is what report
// rows nearly always are, gathers in a small byte buffer that goes to the
// str writer whenever it fills, so a row costs a few loops over its bytes
// rather than a writer call for each piece; other text goes to the writer
// directly. Any failure leaves an exception set and the text unfinished; the
// owner then drops it.
class TextRows {
public:
    TextRows() noexcept = default;
    TextRows(const TextRows&) = delete;
    TextRows& operator=(const TextRows&) = delete;
    ~TextRows() {
        if (writer_ != nullptr) PyUnicodeWriter_Discard(writer_);
    }

    bool start() noexcept { return (writer_ = PyUnicodeWriter_Create(0)) != nullptr; }

    // Text that is not a CSV field, such as the banner line.
    bool plain(PyObject* text) noexcept { return flush() && substring(text, 0, PyUnicode_GET_LENGTH(text)); }

    // One row; `fields` are borrowed and converted in order.
    bool row(std::span<PyObject* const, columns> fields) noexcept {
        if (!room(0)) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) pending_[used_++] = ',';
            if (!field(fields[i])) return false;
        }
        pending_[used_++] = '\r';
        pending_[used_++] = '\n';
        return true;
    }

    // The whole text, as the buffer's getvalue() would give it.
    frame::Ref finish() noexcept {
        if (!flush()) return {};
        PyUnicodeWriter* writer = writer_;
        writer_ = nullptr;
        return frame::Ref::steal(PyUnicodeWriter_Finish(writer));
    }

private:
    static constexpr std::size_t kPending = 4096;
    // Bytes kept free at the start of a row and after every field, for the
    // separators and line end that follow unchecked (the commas between the
    // fields, then CR LF).
    static constexpr std::size_t kSlack = 16;
    static_assert(kSlack >= (columns - 1) + 2);

    bool flush() noexcept {
        const auto size = static_cast<Py_ssize_t>(used_);
        used_ = 0;
        return size == 0 || PyUnicodeWriter_WriteASCII(writer_, pending_.data(), size) == 0;
    }

    // At least `n` bytes free in the buffer, and the slack after them
    // (n + kSlack <= kPending).
    bool room(std::size_t n) noexcept { return kPending - used_ >= n + kSlack || flush(); }

    bool substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) noexcept {
        return PyUnicodeWriter_WriteSubstring(writer_, text, start, end) == 0;
    }

    bool field(PyObject* value) noexcept {
        if (value == Py_None) return true;
        if (PyUnicode_Check(value)) return text(value);
        if (auto written = try_int_field(value)) return *written;
        frame::Ref converted = frame::Ref::steal(PyObject_Str(value));
        return converted && text(converted.get());
    }

    // str() of an exact int that fits a machine word: its digits, which
    // never need quotes, written without a str in between.
    [[nodiscard]] Shortcut<bool> try_int_field(PyObject* value) noexcept {
        if constexpr (!shortcuts) return not_taken;
        if (!PyLong_CheckExact(value)) return not_taken;
        const auto* number = reinterpret_cast<const PyLongObject*>(value);
        long long digits = 0;
        if (PyUnstable_Long_IsCompact(number)) {
            digits = PyUnstable_Long_CompactValue(number);
        } else {
            int overflow = 0;
            digits = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) return not_taken;
        }
        if (!room(24)) return false;
        used_ += decimal(digits, pending_.data() + used_);
        return true;
    }

    bool text(PyObject* value) noexcept {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        // Room for the field quoted with every character a double quote:
        // then an ASCII field goes straight in, checked as it is copied.
        const auto worst = 2 * static_cast<std::size_t>(length) + 2;
        if (PyUnicode_IS_ASCII(value) && worst + kSlack <= kPending) {
            if (!room(worst)) return false;
            used_ += fill(static_cast<const char*>(PyUnicode_DATA(value)), static_cast<std::size_t>(length));
            return true;
        }
        if (!flush()) return false;
        if (!needs_quotes(value)) return substring(value, 0, length);
        if (PyUnicodeWriter_WriteChar(writer_, '"') < 0) return false;
        // Each double quote ends a piece and starts the next one, so it is
        // written twice.
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (PyUnicode_READ_CHAR(value, i) != '"') continue;
            if (!substring(value, start, i + 1)) return false;
            start = i;
        }
        return substring(value, start, length) && PyUnicodeWriter_WriteChar(writer_, '"') == 0;
    }

    // Copies an ASCII field into the room left; when it turns out to need
    // quotes, writes it again over the copy, quoted. Returns the bytes used.
    std::size_t fill(const char* data, std::size_t length) noexcept {
        char* out = pending_.data() + used_;
        bool quote = false;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = data[i];
            out[i] = c;
            quote |= kQuoteTriggers[static_cast<unsigned char>(c)];
        }
        if (!quote) return length;
        std::size_t at = 0;
        out[at++] = '"';
        for (std::size_t i = 0; i < length; ++i) {
            if (data[i] == '"') out[at++] = '"';
            out[at++] = data[i];
        }
        out[at++] = '"';
        return at;
    }

    PyUnicodeWriter* writer_ = nullptr;
    std::size_t used_ = 0;
    std::array<char, kPending> pending_;
};

}  // namespace csv_text
