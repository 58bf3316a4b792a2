// CSV text written straight into a str buffer, for the renderer's fast path.
//
// TextRows writes what the standard library's CSV writer, made with no
// dialect or format parameters, writes for a row: fields separated by ",",
// a field enclosed in double quotes only when it holds ",", '"', CR or LF,
// a double quote inside written twice, and CR LF after the row. Fields are
// taken as that writer takes them: a str (subclasses too) by its characters,
// None as nothing, anything else by str(), converted one after the other as
// the row is written. Also here: the ".6f" text of a float and the check
// that a str can be encoded as UTF-8.
#pragma once

#include <Python.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ref.hpp"

namespace csv_text {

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

// A surrogate code point (U+D800..U+DFFF) in `data`; scanned in blocks
// without an early exit inside a block, so the compiler can vectorise it.
template <class Char>
bool holds_surrogate(const Char* data, Py_ssize_t length) noexcept {
    constexpr Py_ssize_t kBlock = 64;
    Py_ssize_t i = 0;
    for (; i + kBlock <= length; i += kBlock) {
        bool any = false;
        for (Py_ssize_t j = 0; j < kBlock; ++j) any |= static_cast<uint32_t>(data[i + j]) - 0xD800u < 0x800u;
        if (any) return true;
    }
    bool any = false;
    for (; i < length; ++i) any |= static_cast<uint32_t>(data[i]) - 0xD800u < 0x800u;
    return any;
}

// UTF-8 encodes every str except one that holds a lone surrogate, and only
// strs of 2 or 4 bytes per character can hold one.
inline bool utf8_encodable(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return true;
        case PyUnicode_2BYTE_KIND: return !holds_surrogate(static_cast<const Py_UCS2*>(data), length);
        default: return !holds_surrogate(static_cast<const Py_UCS4*>(data), length);
    }
}

// format(value, ".6f") of a float: the interpreter's own fixed-point
// conversion with six digits, as float.__format__ calls it for that
// specification (no alignment, sign or grouping to apply).
inline frame::Ref fixed_6(double value) noexcept {
    char* digits = PyOS_double_to_string(value, 'f', 6, 0, nullptr);
    if (digits == nullptr) return {};
    frame::Ref text = frame::Ref::steal(PyUnicode_FromString(digits));
    PyMem_Free(digits);
    return text;
}

// Rows of CSV text in one growing str. Any failure leaves an exception set
// and the text unfinished; the owner then drops it.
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
    bool plain(PyObject* text) noexcept {
        return PyUnicodeWriter_WriteSubstring(writer_, text, 0, PyUnicode_GET_LENGTH(text)) == 0;
    }

    // One row; `fields` are borrowed and converted in order.
    bool row(std::span<PyObject* const> fields) noexcept {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0 && PyUnicodeWriter_WriteChar(writer_, ',') < 0) return false;
            if (!field(fields[i])) return false;
        }
        return PyUnicodeWriter_WriteASCII(writer_, "\r\n", 2) == 0;
    }

    // The whole text, as the buffer's getvalue() would give it.
    frame::Ref finish() noexcept {
        PyUnicodeWriter* writer = writer_;
        writer_ = nullptr;
        return frame::Ref::steal(PyUnicodeWriter_Finish(writer));
    }

private:
    bool field(PyObject* value) noexcept {
        if (value == Py_None) return true;
        if (PyUnicode_Check(value)) return text(value);
        if (PyLong_CheckExact(value)) {
            // str() of an exact int that fits a machine word: its digits,
            // which never need quotes, written without a str in between.
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0) {
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
                return PyUnicodeWriter_WriteASCII(writer_, digits, end - digits) == 0;
            }
        }
        frame::Ref converted = frame::Ref::steal(PyObject_Str(value));
        return converted && text(converted.get());
    }

    bool text(PyObject* value) noexcept {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        if (!needs_quotes(value)) return PyUnicodeWriter_WriteSubstring(writer_, value, 0, length) == 0;
        if (PyUnicodeWriter_WriteChar(writer_, '"') < 0) return false;
        // Each double quote ends a piece and starts the next one, so it is
        // written twice.
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (PyUnicode_READ_CHAR(value, i) != '"') continue;
            if (PyUnicodeWriter_WriteSubstring(writer_, value, start, i + 1) < 0) return false;
            start = i;
        }
        if (PyUnicodeWriter_WriteSubstring(writer_, value, start, length) < 0) return false;
        return PyUnicodeWriter_WriteChar(writer_, '"') == 0;
    }

    PyUnicodeWriter* writer_ = nullptr;
};

}  // namespace csv_text
