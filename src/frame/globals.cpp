// The module-global lookup, its stamps, and the dict watcher shared by the
// namespace watch and the str-key dicts.
#include "globals.hpp"

#include <utility>

namespace frame {

namespace {

// Stamps are unique across the modules of this shared object, so that an
// answer kept under one module's stamp never passes for another's.
std::uint64_t last_stamp = 0;
std::uint64_t next_stamp() noexcept { return ++last_stamp; }

// The one watcher id of this shared object, and the Globals it tells of events.
// Each module is linked into a shared object of its own, so one place is
// taken; the rest leave room for modules that one shared object might hold.
constexpr std::size_t kMaxWatching = 4;
Globals* watching[kMaxWatching] = {};
int watcher_id = -1;
// Set once no id was free: later attempts would fail the same way.
bool no_watcher = false;

}  // namespace

bool only_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

bool Globals::bind(PyObject* namespace_dict) noexcept {
    Py_XSETREF(ns_, Py_NewRef(namespace_dict));
    Py_XSETREF(builtins_, PyImport_AddModuleRef("builtins"));
    return builtins_ != nullptr;
}

bool Globals::attach() noexcept {
    if (attached_) return true;
    if (no_watcher) return false;
    std::size_t place = 0;
    while (place < kMaxWatching && watching[place] != nullptr) ++place;
    if (place == kMaxWatching) return false;
    if (watcher_id < 0 && (watcher_id = PyDict_AddWatcher(on_dict_event)) < 0) {
        PyErr_Clear();
        no_watcher = true;
        return false;
    }
    watching[place] = this;
    attached_ = true;
    return true;
}

void Globals::watch() noexcept {
    if constexpr (!shortcuts) return;
    // Without a free watcher id, a free place in the table, or with a key in
    // either dict that is not an exact str, lookups simply stay uncached.
    Py_XSETREF(builtins_dict_, Py_NewRef(PyModule_GetDict(builtins_)));
    if (!only_str_keys(ns_) || !only_str_keys(builtins_dict_) || !attach()) return;
    if (PyDict_Watch(watcher_id, ns_) < 0 || PyDict_Watch(watcher_id, builtins_dict_) < 0) {
        PyErr_Clear();
        return;
    }
    watched_ = true;
    stamp_ = next_stamp();
}

Ref Globals::lookup_uncached(PyObject* name, LookupCache& cache) const noexcept {
    // An answer not taken is let go of first: the last reference to it may be
    // the cache's, and its finalizer then runs before the lookup, not during it.
    // The cache answers nothing until the lookup keeps an answer again.
    cache.stamp = 0;
    Py_CLEAR(cache.found);
    if (rescan_) rescan();
    // Lookups on an exact-str dict and on a plain module run no Python code;
    // anything else might change either dict, which moves the stamp on.
    const std::uint64_t stamp = stamp_;
    Ref value;
    const int in_namespace = PyDict_GetItemRef(ns_, name, value.out());
    if (in_namespace < 0) return {};
    if (in_namespace > 0) {
        if (stamp != 0 && stamp == stamp_) keep(cache, value.get(), false);
        return value;
    }
    if (builtins_ != nullptr) {
        const int in_builtins = PyObject_GetOptionalAttr(builtins_, name, value.out());
        if (in_builtins < 0) return {};
        if (in_builtins > 0) {
            // Kept only when it is the builtins dict's own entry, not one that
            // a module __getattr__ made up (try_cached checks the class).
            if (stamp != 0 && stamp == stamp_) {
                PyObject* entry = PyDict_GetItemWithError(builtins_dict_, name);  // borrowed
                if (entry == value.get()) {
                    keep(cache, entry, true);
                } else if (entry == nullptr) {
                    PyErr_Clear();  // an exact-str dict cannot fail here; be sure nothing is left set
                }
            }
            return value;
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

void Globals::keep(LookupCache& cache, PyObject* value, bool in_builtins) const noexcept {
    // A lookup that ran code (a builtins module's own attribute access) may
    // have filled the cache meanwhile; the cache is whole again before that
    // answer is let go of.
    PyObject* earlier = std::exchange(cache.found, Py_NewRef(value));
    cache.stamp = stamp_;
    cache.in_builtins = in_builtins;
    if (!cache.listed) {
        cache.listed = true;
        cache.next = std::exchange(kept_, &cache);
    }
    Py_XDECREF(earlier);
}

void Globals::let_go_of_answers() const noexcept {
    // The watcher calls this before the change is made, while every answer
    // kept under the current stamp is still its dict's entry: letting go of
    // it frees nothing and runs no code. An answer that the cache alone holds
    // (its dict let go of it unannounced) waits for its name's next lookup.
    for (LookupCache* cache = kept_; cache != nullptr; cache = cache->next) {
        if (cache->found != nullptr && Py_REFCNT(cache->found) > 1)
            Py_DECREF(std::exchange(cache->found, nullptr));
    }
}

void Globals::rescan() const noexcept {
    rescan_ = false;
    if (only_str_keys(ns_) && only_str_keys(builtins_dict_)) stamp_ = next_stamp();
}

void Globals::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    const bool keeps = keeps_str_keys(event, key);
    if (!keeps) str_key_dicts_.forget(dict);
    if (!watched_ || (dict != ns_ && dict != builtins_dict_)) return;
    // A key that is not an exact str stops the caching; once keys are
    // removed, the next lookup scans both dicts (the change is done by then).
    if (event == PyDict_EVENT_DEALLOCATED) {
        if (stamp_ != 0) let_go_of_answers();
        watched_ = false;
        stamp_ = 0;
        return;
    }
    const bool removes =
        event == PyDict_EVENT_DELETED || event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_CLONED;
    if (stamp_ == 0) {
        rescan_ = rescan_ || removes;
        return;
    }
    let_go_of_answers();
    stamp_ = keeps ? next_stamp() : 0;
    rescan_ = event == PyDict_EVENT_CLONED;
}

int Globals::on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    // Called before the change is made; it must neither fail nor run Python code.
    for (Globals* globals : watching) {
        if (globals != nullptr) globals->on_event(event, dict, key);
    }
    return 0;
}

bool StrKeyDicts::watch(PyObject* dict) noexcept {
    if constexpr (!shortcuts) return false;
    // The namespace watch has the namespace and the builtins dict; unwatching
    // one of them here would end it.
    if (!PyDict_CheckExact(dict) || dict == owner_.ns_ || dict == owner_.builtins_dict_) return false;
    if (!only_str_keys(dict) || !owner_.attach()) return false;
    for (PyObject*& slot : dicts_) {
        if (slot != nullptr) continue;
        if (PyDict_Watch(watcher_id, dict) < 0) {
            PyErr_Clear();
            return false;
        }
        slot = dict;
        return true;
    }
    return false;
}

void StrKeyDicts::unwatch(PyObject* dict) noexcept {
    if (!owner_.attached_ || dict == owner_.ns_ || dict == owner_.builtins_dict_) return;
    forget(dict);
    // Unwatching a dict that is not watched is no error; nothing else can fail here.
    if (PyDict_Unwatch(watcher_id, dict) < 0) PyErr_Clear();
}

void StrKeyDicts::forget(PyObject* dict) noexcept {
    for (PyObject*& slot : dicts_) {
        if (slot == dict) slot = nullptr;
    }
}

}  // namespace frame
