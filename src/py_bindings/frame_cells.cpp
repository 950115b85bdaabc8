/*
 * Holds the checks and set-up behind a cell's borrow flag and owner. The flag is 0 when free, the
 * number of shared borrows when positive, and -1 under an exclusive one. alloc_instance sets both
 * fields, and check_thread_bound later compares the owner with the calling thread's id.
 */
#include "py_bindings/frame_cells.hpp"

#include <string>

#include "utils/panic.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Borrowing

bool is_subclass_instance(PyObject* obj, PyTypeObject* tp) {
    return PyType_IsSubtype(Py_TYPE(obj), tp);
}

Error class_type_failure(PyObject* obj, ClassId id) { return type_check_failure(obj, class_info(id).name); }

uint64_t current_thread_id() {
    // Ids start at 1, so the owner 0 of an unbound object matches no thread.
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t id = next.fetch_add(1);
    return id;
}

void check_thread_bound(PyObject* obj, ClassId id) {
    const ClassInfo& info = class_info(id);
    auto* c = reinterpret_cast<CellBase*>(obj);
    uint64_t me = current_thread_id();
    if (c->owner != me) {
        panic(std::string("assertion `left == right` failed: ") + info.type_path +
              " is unsendable, but sent to another thread\n  left: " + std::to_string(me) +
              "\n right: " + std::to_string(c->owner));
    }
}

#ifdef Py_GIL_DISABLED
Result<void> take_shared(CellBase* c) {
    intptr_t cur = c->borrow.load();
    for (;;) {
        if (cur == -1) return err::runtime_error("Already mutably borrowed");
        // On failure cur is reloaded, so the loop checks again for -1 before it retries.
        if (c->borrow.compare_exchange_weak(cur, cur + 1)) return {};
    }
}

Result<void> take_exclusive(CellBase* c) {
    intptr_t expected = 0;
    // The strong form can't fail spuriously, which would report a borrow that does not exist.
    if (!c->borrow.compare_exchange_strong(expected, -1)) return err::runtime_error("Already borrowed");
    return {};
}
#else
Error already_mutably_borrowed() { return err::runtime_error("Already mutably borrowed"); }
Error already_borrowed() { return err::runtime_error("Already borrowed"); }
#endif

PyObject* alloc_instance(PyTypeObject* type) {
    allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (!alloc) alloc = PyType_GenericAlloc;
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    auto* c = reinterpret_cast<CellBase*>(o);
    // The value is still raw memory here; create_object_of_type constructs it.
    init_borrow_flag(c);
    c->owner = thread_bound_type(type) ? current_thread_id() : 0;
    return o;
}

}  // namespace mv::py
