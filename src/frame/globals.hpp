// The module-global lookup and the one dict watch it keeps.
//
// Globals owns a module's namespace and the builtins module that names are
// looked up in after it, and answers a lookup from the name's cache while a
// dict watcher tells that neither dict has changed since. The same watch
// keeps the module's str-key dicts (StrKeyDicts: its own dicts that hold
// only exact-str keys), so that a module takes at most one dict-watcher id, a
// resource that every extension in the process shares. Without a free id
// nothing is cached and no dict is a str-key dict: everything takes the
// general path. Everything about str-key dicts is here.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "ref.hpp"
#include "shortcut.hpp"

namespace frame {

// Dicts whose every key is an exact str: in them a lookup of an exact str
// runs no Python code, which is what lets a lookup be kept or merged.
//
// Does `dict` hold only exact-str keys? Reads the table, runs no Python code.
[[nodiscard]] bool only_str_keys(PyObject* dict) noexcept;
// Does a dict that holds only exact-str keys still hold only those after the
// change a dict watcher is told of? A copy from another dict may bring any key.
[[nodiscard]] inline bool keeps_str_keys(PyDict_WatchEvent event, PyObject* key) noexcept {
    return event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED || event == PyDict_EVENT_CLEARED ||
           (event == PyDict_EVENT_ADDED && PyUnicode_CheckExact(key));
}

// The last answer of one name's lookup and the stamp it was given under.
// Every Global carries one. The cache holds its answer (a strong reference),
// so that it never hands out an object that is gone, whatever became of the
// watch; the change that moves the stamp on lets go of it.
struct LookupCache {
    PyObject* found = nullptr;  // a strong reference, or null
    std::uint64_t stamp = 0;
    bool in_builtins = false;
    // The caches of one module that have held an answer, linked once
    // (Globals::kept_), for the watcher to let go of their answers.
    bool listed = false;
    LookupCache* next = nullptr;
};

class Globals;

// A module's str-key dicts: its own dicts, known to hold only exact-str keys
// while they are watched. The watch drops a dict the moment anyone adds a key
// of another type or copies keys into it wholesale. A dict that is never
// watched, or has been dropped, is no str-key dict and takes the general path.
class StrKeyDicts {
public:
    class ForCall;

    explicit constexpr StrKeyDicts(Globals& owner) noexcept : owner_(owner) {}
    StrKeyDicts(const StrKeyDicts&) = delete;
    StrKeyDicts& operator=(const StrKeyDicts&) = delete;

    // Makes `dict` a str-key dict when it is an exact dict whose keys are all
    // exact strs (scanned here) and a watcher id and a place are free. The
    // caller holds the dict until it calls unwatch.
    [[nodiscard]] bool watch(PyObject* dict) noexcept;
    // Stops watching `dict`, which is no str-key dict from then on; cannot fail.
    void unwatch(PyObject* dict) noexcept;
    // Is `dict` a str-key dict: watched, and holding only exact-str keys since?
    [[nodiscard]] bool contains(PyObject* dict) const noexcept {
        if constexpr (!shortcuts) return false;
        for (PyObject* slot : dicts_) {
            if (slot == dict) return true;
        }
        return false;
    }

private:
    friend class Globals;
    void forget(PyObject* dict) noexcept;

    static constexpr std::size_t kCapacity = 16;  // two per builder call under way
    Globals& owner_;
    std::array<PyObject*, kCapacity> dicts_{};
};

// The str-key dicts of one call: each dict given to `add` is held and, where
// a watch is free, watched until the call ends. Held, watched or not, so that
// none is freed before it would be unwatched (a failing call drops its
// result with such a dict in it), and every call frees them at one moment.
class StrKeyDicts::ForCall {
public:
    explicit ForCall(StrKeyDicts& dicts) noexcept : dicts_(dicts) {}
    ForCall(const ForCall&) = delete;
    ForCall& operator=(const ForCall&) = delete;
    ~ForCall() {
        for (const Ref& dict : held_) {
            if (dict) dicts_.unwatch(dict.get());
        }
    }
    void add(PyObject* dict) noexcept {
        for (Ref& slot : held_) {
            if (!slot) {
                slot = Ref::borrow(dict);
                // Unwatched, the dict is only no str-key dict.
                static_cast<void>(dicts_.watch(dict));
                return;
            }
        }
    }

private:
    static constexpr std::size_t kPerCall = 2;
    StrKeyDicts& dicts_;
    Ref held_[kPerCall];
};

class Globals {
public:
    constexpr Globals() noexcept : str_key_dicts_(*this) {}
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // Exec: the module's namespace, and the builtins module. Both outlive a
    // failed exec: a function object that escaped it must still find a
    // namespace to look names up in.
    [[nodiscard]] bool bind(PyObject* namespace_dict) noexcept;
    // Exec, once the module body has run: watch both dicts, when both hold
    // only exact-str keys and a watcher id is free.
    void watch() noexcept;

    PyObject* namespace_dict() const noexcept { return ns_; }
    PyObject* builtins() const noexcept { return builtins_; }

    // `name` in the module namespace, then on the builtins module, else NameError.
    [[nodiscard]] Ref lookup(PyObject* name, LookupCache& cache) const noexcept {
        if (auto answer = try_cached(cache)) return std::move(*answer);
        return lookup_uncached(name, cache);
    }

    // The answer kept in the cache stands while the stamp it was given under
    // is current and, for a name found on the builtins module, while that
    // module is still a plain module (its class may be reassigned to a
    // subclass whose attribute access runs Python code). An answer that only
    // the cache still holds is no dict's entry any more: its dict let go of it
    // unannounced, which happens once other code has taken the watch away
    // (cleared the watcher id, or unwatched a dict); the name is looked up again.
    [[nodiscard]] Shortcut<Ref> try_cached(const LookupCache& cache) const noexcept {
        if constexpr (!shortcuts) return not_taken;
        if (stamp_ == 0 || cache.stamp != stamp_ ||
            (cache.in_builtins && !Py_IS_TYPE(builtins_, &PyModule_Type)) || Py_REFCNT(cache.found) == 1)
            return not_taken;
        return Ref::borrow(cache.found);
    }

    StrKeyDicts& str_key_dicts() const noexcept { return str_key_dicts_; }

private:
    friend class StrKeyDicts;

    [[nodiscard]] Ref lookup_uncached(PyObject* name, LookupCache& cache) const noexcept;
    void keep(LookupCache& cache, PyObject* value, bool in_builtins) const noexcept;
    void let_go_of_answers() const noexcept;
    [[nodiscard]] bool attach() noexcept;
    void rescan() const noexcept;
    void on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept;
    static int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                             PyObject* value) noexcept;

    PyObject* ns_ = nullptr;
    PyObject* builtins_ = nullptr;
    PyObject* builtins_dict_ = nullptr;
    // Nonzero while lookups may be answered from the caches: both dicts are
    // watched and hold only exact-str keys. Any change to either dict moves
    // it on, which drops every answer given before; a key that is not an
    // exact str sets it to 0 until a removal lets a scan find none.
    mutable std::uint64_t stamp_ = 0;
    bool watched_ = false;   // the namespace and the builtins dict
    bool attached_ = false;  // the watcher tells this object of its events
    mutable bool rescan_ = false;
    mutable LookupCache* kept_ = nullptr;  // every cache that has held an answer
    mutable StrKeyDicts str_key_dicts_;
};

}  // namespace frame
