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

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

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

// "00" to "99", each pair of digits at twice its value.
inline constexpr std::array<unsigned char, 200> kDigitPairs = [] {
    std::array<unsigned char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<unsigned char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<unsigned char>('0' + i % 10);
    }
    return pairs;
}();

// How many decimal digits `magnitude` has (1 to 20).
constexpr std::size_t digit_count(std::uint64_t magnitude) noexcept {
    std::size_t count = 1;
    for (std::uint64_t bound = 10; magnitude >= bound; bound *= 10) {
        // 10**19 is the last power of ten below 2**64.
        if (++count == 20) break;
    }
    return count;
}

// The decimal text of `value` at `out` (room for 20 characters): its
// length counted first, then written from the end two digits at a time.
// Returns the length.
template <class Char>
std::size_t decimal(long long value, Char* out) noexcept {
    auto magnitude = static_cast<std::uint64_t>(value);
    std::size_t at = 0;
    if (value < 0) {
        magnitude = 0 - magnitude;
        out[at++] = '-';
    }
    at += digit_count(magnitude);
    Char* digit = out + at;
    while (magnitude >= 100) {
        const auto pair = static_cast<std::size_t>(magnitude % 100) * 2;
        magnitude /= 100;
        *--digit = static_cast<Char>(kDigitPairs[pair + 1]);
        *--digit = static_cast<Char>(kDigitPairs[pair]);
    }
    if (magnitude >= 10) {
        const auto pair = static_cast<std::size_t>(magnitude) * 2;
        *--digit = static_cast<Char>(kDigitPairs[pair + 1]);
        *--digit = static_cast<Char>(kDigitPairs[pair]);
    } else {
        *--digit = static_cast<Char>('0' + magnitude);
    }
    return at;
}

// Rows of CSV text, put together once at the end. The text gathers in
// chunks, strs of 2-byte characters (the width the whole text ends in: the
// banner holds a character beyond Latin-1) that fields of 1 and 2 bytes a
// character are copied into, widened as they go; a chunk that is full, or
// that text of 4 bytes a character or too long for a chunk must follow, is
// set aside as it is. At the end the pieces are copied once into a str of
// the final length and width, so no part of the text is copied again as it
// grows. Any failure leaves an exception set and the text unfinished; the
// owner then drops it.
class TextRows {
public:
    TextRows() noexcept = default;
    TextRows(const TextRows&) = delete;
    TextRows& operator=(const TextRows&) = delete;

    bool start() noexcept { return static_cast<bool>(pieces_ = frame::Ref::steal(PyList_New(0))); }

    // Text that is not a CSV field, such as the banner line.
    bool plain(PyObject* text) noexcept { return set_aside(text); }

    // One row; `fields` are borrowed and converted in order. Bit i of
    // `texts` marks field i as one of the renderer's own texts: ASCII that
    // never needs quotes, copied as it is.
    template <unsigned texts>
    bool row(std::span<PyObject* const, columns> fields) noexcept {
        if (!room(0)) return false;
        return [&]<std::size_t... i>(std::index_sequence<i...>) noexcept {
            return (cell<i, ((texts >> i) & 1U) != 0>(fields[i]) && ...);
        }(std::make_index_sequence<columns>{}) &&
               end_row();
    }

    // The whole text, as the buffer's getvalue() would give it.
    frame::Ref finish() noexcept {
        if (!close_chunk()) return {};
        frame::Ref text = frame::Ref::steal(PyUnicode_New(length_, maxchar_));
        if (!text) return {};
        Py_ssize_t at = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces_.get()); ++i) {
            PyObject* piece = PyList_GET_ITEM(pieces_.get(), i);
            // A chunk ends in the character that is not part of the text.
            const bool chunk = PyUnicode_CheckExact(piece);
            if (!chunk) piece = PyTuple_GET_ITEM(piece, 0);
            const Py_ssize_t size = PyUnicode_GET_LENGTH(piece) - (chunk ? 1 : 0);
            if (PyUnicode_CopyCharacters(text.get(), at, piece, 0, size) < 0) return {};
            at += size;
        }
        pieces_ = frame::Ref();
        return text;
    }

private:
    // Characters of a chunk: 8 KB each.
    static constexpr std::size_t kPending = 4096;
    static constexpr Py_UCS2 kBeyondText = 0xFFFF;
    // Characters kept free at the start of a row and after every field, for
    // the separators and line end that follow unchecked (the commas between
    // the fields, then CR LF).
    static constexpr std::size_t kSlack = 16;
    static_assert(kSlack >= (columns - 1) + 2);

    template <std::size_t i, bool constant>
    bool cell(PyObject* value) noexcept {
        if constexpr (i > 0) pending_[used_++] = ',';
        if constexpr (constant) return text_constant(value);
        return field(value);
    }

    bool end_row() noexcept {
        pending_[used_++] = '\r';
        pending_[used_++] = '\n';
        return true;
    }

    // At least `n` characters free in the chunk, and the slack after them
    // (n + kSlack <= kPending).
    bool room(std::size_t n) noexcept {
        if (chunk_ && kPending - used_ >= n + kSlack) return true;
        return close_chunk() && open_chunk();
    }

    bool open_chunk() noexcept {
        chunk_ = frame::Ref::steal(PyUnicode_New(kPending + 1, kBeyondText));
        if (!chunk_) return false;
        pending_ = PyUnicode_2BYTE_DATA(chunk_.get());
        used_ = 0;
        return true;
    }

    // The chunk under way among the pieces, cut to what it holds and the
    // one character beyond Latin-1 that makes it a str as the interpreter
    // would make it (a str of 2 bytes a character holds one).
    bool close_chunk() noexcept {
        if (!chunk_) return true;
        pending_[used_] = kBeyondText;
        length_ += static_cast<Py_ssize_t>(used_);
        // A resize that fails leaves the chunk as it was.
        PyObject* chunk = chunk_.release();
        const bool cut = PyUnicode_Resize(&chunk, static_cast<Py_ssize_t>(used_) + 1) == 0;
        frame::Ref held = frame::Ref::steal(chunk);
        return cut && PyList_Append(pieces_.get(), held.get()) == 0;
    }

    // `text`, a str, among the pieces as it is, after the chunk under way;
    // then a new chunk for what follows (the separators after a field go in
    // unchecked).
    bool set_aside(PyObject* text) noexcept {
        if (!close_chunk()) return false;
        frame::Ref piece = frame::Ref::steal(PyTuple_Pack(1, text));
        if (!piece || PyList_Append(pieces_.get(), piece.get()) < 0) return false;
        length_ += PyUnicode_GET_LENGTH(text);
        maxchar_ = std::max(maxchar_, PyUnicode_MAX_CHAR_VALUE(text));
        return open_chunk();
    }

    bool field(PyObject* value) noexcept {
        if (value == Py_None) return true;
        if (PyUnicode_Check(value)) return text(value);
        if (auto written = try_int_field(value)) return *written;
        frame::Ref converted = frame::Ref::steal(PyObject_Str(value));
        return converted && text(converted.get());
    }

    // One of the renderer's own texts, short ASCII without any character
    // that needs quotes.
    bool text_constant(PyObject* value) noexcept {
        assert(PyUnicode_IS_ASCII(value) && !needs_quotes(value));
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
        if (!room(length)) return false;
        const Py_UCS1* data = PyUnicode_1BYTE_DATA(value);
        Py_UCS2* out = pending_ + used_;
        for (std::size_t i = 0; i < length; ++i) out[i] = data[i];
        used_ += length;
        return true;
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
        used_ += decimal(digits, pending_ + used_);
        return true;
    }

    bool text(PyObject* value) noexcept {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        // Room for the field quoted with every character a double quote:
        // then a field of 1 or 2 bytes a character goes straight in,
        // checked as it is copied.
        const auto worst = 2 * static_cast<std::size_t>(length) + 2;
        const int kind = PyUnicode_KIND(value);
        if (kind != PyUnicode_4BYTE_KIND && worst + kSlack <= kPending) {
            if (!room(worst)) return false;
            const auto n = static_cast<std::size_t>(length);
            used_ += kind == PyUnicode_1BYTE_KIND ? fill(PyUnicode_1BYTE_DATA(value), n)
                                                  : fill(PyUnicode_2BYTE_DATA(value), n);
            maxchar_ = std::max(maxchar_, PyUnicode_MAX_CHAR_VALUE(value));
            return true;
        }
        if (!needs_quotes(value)) return set_aside(value);
        frame::Ref quoted = quote(value);
        return quoted && set_aside(quoted.get());
    }

    // `value` in double quotes, each double quote in it written twice.
    static frame::Ref quote(PyObject* value) noexcept {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        PyUnicodeWriter* writer = PyUnicodeWriter_Create(length + 2);
        if (writer == nullptr) return {};
        // Each double quote ends a piece and starts the next one.
        bool written = PyUnicodeWriter_WriteChar(writer, '"') == 0;
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; written && i < length; ++i) {
            if (PyUnicode_READ_CHAR(value, i) != '"') continue;
            written = PyUnicodeWriter_WriteSubstring(writer, value, start, i + 1) == 0;
            start = i;
        }
        written = written && PyUnicodeWriter_WriteSubstring(writer, value, start, length) == 0 &&
                  PyUnicodeWriter_WriteChar(writer, '"') == 0;
        if (!written) {
            PyUnicodeWriter_Discard(writer);
            return {};
        }
        return frame::Ref::steal(PyUnicodeWriter_Finish(writer));
    }

    // Copies a field into the room left; when it turns out to need quotes,
    // writes it again over the copy, quoted. Returns the characters used.
    template <class Char>
    std::size_t fill(const Char* data, std::size_t length) noexcept {
        Py_UCS2* out = pending_ + used_;
        // Each test a compare of the character's own width, without an early
        // exit, in blocks of a fixed size that the compiler turns into a few
        // vector instructions each.
        constexpr std::size_t kBlock = 8;
        auto copy = [&](std::size_t at) noexcept {
            const Char c = data[at];
            out[at] = c;
            return static_cast<Py_UCS2>((c == ',') | (c == '"') | (c == '\r') | (c == '\n'));
        };
        Py_UCS2 quote = 0;
        std::size_t i = 0;
        for (; i + kBlock <= length; i += kBlock) {
            for (std::size_t j = 0; j < kBlock; ++j) quote |= copy(i + j);
        }
        for (; i < length; ++i) quote |= copy(i);
        if (quote == 0) return length;
        std::size_t at = 0;
        out[at++] = '"';
        for (i = 0; i < length; ++i) {
            if (data[i] == '"') out[at++] = '"';
            out[at++] = data[i];
        }
        out[at++] = '"';
        return at;
    }

    // The chunks set aside and the texts between them, in order: a chunk
    // as a str, a text in a 1-tuple.
    frame::Ref pieces_;
    frame::Ref chunk_;
    Py_UCS2* pending_ = nullptr;
    std::size_t used_ = 0;
    // Of everything set aside: its length, and the largest character the
    // interpreter would make a str of it for (127, 255, 0xFFFF or 0x10FFFF).
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 127;
};

}  // namespace csv_text
