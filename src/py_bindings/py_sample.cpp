// Sample (owned, or a live view of a solution row), Samples (a live view of
// all rows) and their iterators.
#include "py_bindings/py_sample.hpp"

#include "py_bindings/py_var.hpp"

namespace mv::py {

namespace {

// Gives Python access to samples, either owned or read live from one row of a shared solution, and
// to all rows of a solution together. Sample is a variant, so its readers branch: owned data is
// read directly, while a row view goes through the solution's read lock. Both branches end in
// SampleValue copies, which are turned into Python objects after the lock is released. An empty
// SampleValue marks a cell that does not exist; indexing turns it into an error and iteration into
// the end of the loop. The iterators keep their own sample or handle and so do not depend on the
// object they came from.
constexpr const char* kToDictDoc =
    "Convert the sample to a dictionary.\n\n"
    "Returns\n-------\ndict\n    A dictionary representation of the sample, where the keys are the\n"
    "    variable names and the values are the variables' assignments.";
constexpr const char* kToListDoc =
    "Convert the sample into a 2-dimensional list where a row constitutes a single\n"
    "sample, and a column constitutes all assignments for a single variable.\n\n"
    "Returns\n-------\nlist[list[int | float]]\n    The samples object as a 2-dimensional list.";

// The sample is held by value: an owned one is copied, so the iterator has its own data, while a
// row view copies only the handle and index and stays live.
struct SampleIterValue {
    Sample sample;
    uint64_t pos = 0;
};
struct SamplesIterValue {
    SharedSolution sol;
    uint64_t next = 0;
};

Result<Borrow<Sample>> sample_ref(PyObject* self) { return borrow_ref<Sample>(self, ClassId::Sample); }

Error unsupported_index() { return err::type_error("unsupported type for indexing"); }
// A failed index conversion: an interruption as it came, any other failure the fixed error.
Error keep_stop(Error e, Error (*fixed)()) { return is_stop(e) ? std::move(e) : fixed(); }

// The emptiness test has to come first, because sample_value_to_py has no empty case and would
// return whatever number the value holds.
Result<PyRef> value_or_index_error(const SampleValue& v, const std::string& what) {
    if (v.empty()) return index_out_of_bounds_error(what);
    return sample_value_to_py(v);
}

// --- Sample

const ArgSpec sample_new_spec{"Sample", "__new__", {"assignments", "vars"}, 2};
Result<PyRef> sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    MV_TRY(parse_tuple_args(sample_new_spec, args, kwargs, a));
    // label ties a conversion failure to the argument's name. Both lists are converted completely
    // before any variable is looked up.
    auto assignments = MV_TRY(label(extract_list<int32_t>(a[0], extract_i32), "assignments"));
    auto vars = MV_TRY(label(extract_list<VariableBox>(a[1], extract_variable_value), "vars"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<SampleVarInfo> info;
        info.reserve(vars.size());
        for (const VariableBox& v : vars) {
            auto name = variable_name_by_ref(*v);
            auto vt = variable_vtype_by_ref(*v);
            // A variable handle can outlive the variable itself, so a missing name or type fails
            // the whole construction instead of leaving a gap in info.
            if (!name || !vt) return err::variable_not_existing();
            info.push_back(SampleVarInfo{std::move(*name), *vt, v->id});
        }
        // info is in the order of vars, so assignments and variables pair up by position. Their
        // lengths are not compared here; make_owned_sample receives both lists and may return an
        // error.
        SampleOwned s = MV_TRY(make_owned_sample(assignments, info));
        // Uses the type Python passed in, so constructing a subclass of Sample gives an instance
        // of that subclass.
        return create_object_of_type(type, Sample(std::move(s)));
    });
}

const ArgSpec sample_to_dict_spec{"Sample", "to_dict", {}, 0};
Result<PyRef> sample_to_dict(PyObject* self, Args args) {
    MV_TRY(parse_args(sample_to_dict_spec, args, nullptr));
    auto me = MV_TRY(sample_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // Holds copies of names and values, so the dictionary can be filled without keeping the
        // solution locked.
        std::vector<std::pair<std::string, SampleValue>> pairs;
        if (auto* o = std::get_if<SampleOwned>(&*me)) {
            pairs = owned_values_by_name(*o);
        } else {
            const auto& v = std::get<SampleRowView>(*me);
            pairs = MV_TRY(row_values_by_name(*v.sol.lock_read(), v.row));
        }
        PyRef d = PyRef::steal(PyDict_New());
        if (!d) return fetch_pyerr();
        // Setting a key that is already there replaces its value, so if a name occurred twice in
        // pairs the later one would win.
        for (const auto& [name, value] : pairs) MV_TRY(set_sample_value_item(d.get(), name, value));
        return d;
    });
}

Result<uint64_t> sample_len(PyObject* self) {
    auto me = MV_TRY(sample_ref(self));
    return call_guarded([&]() -> Result<uint64_t> {
        if (auto* o = std::get_if<SampleOwned>(&*me)) return o->variable_names.size();
        const auto& v = std::get<SampleRowView>(*me);
        auto s = v.sol.lock_read();
        // The width does not depend on the row, but checking it makes len() of a view on a missing
        // row fail instead of giving a plausible number.
        MV_TRY(check_row(*s, v.row));
        // samples is counted by variable, while rows are counted by n_samples: 3 variables and 10
        // rows give a length of 3.
        return s->samples.size();
    });
}

// The value a key addresses: a Variable by its name (the position to_dict
// reads), a str by the first position of the name, an int as a position. A
// row view is read under its solution's lock; the Python value is made after.
struct ItemLookup {
    // Empty when the key leads to no cell; sample_getitem then raises an index error built from
    // what.
    SampleValue value;
    std::string what;  // the key's text in "Index {what} out of bounds"
};

ItemLookup lookup_by_variable(const Sample& sample, const VariableRef& var) {
    ItemLookup out{SampleValue::none(), fmt_debug_var_id(var.id)};
    // The name is resolved before the solution is locked. A variable without a name any more
    // returns the empty value, so it ends as an index error that shows the variable's id.
    const std::optional<std::string> name = variable_name_by_ref(var);
    if (!name) return out;
    if (const auto* o = std::get_if<SampleOwned>(&sample)) {
        out.value = owned_value_by_name(*o, *name);
    } else {
        const auto& v = std::get<SampleRowView>(sample);
        out.value = row_value_by_name(*v.sol.lock_read(), v.row, *name);
    }
    return out;
}

Result<ItemLookup> lookup_by_name(const Sample& sample, const std::string& name) {
    std::optional<uint64_t> p;
    SampleValue value;
    if (const auto* o = std::get_if<SampleOwned>(&sample)) {
        p = position_of_name(o->positions_of_names(), name);
        if (p) value = owned_value_at(*o, *p);
    } else {
        const auto& v = std::get<SampleRowView>(sample);
        // The lock is held in a variable because the position and the cell must come from the same
        // state of the solution; with two separate locks a change in between could make p point at
        // another variable.
        auto s = v.sol.lock_read();
        // A row past the end leaves p unset, so a view on a missing row reports the name as
        // unknown instead of an index out of bounds.
        if (v.row < s->n_samples) p = position_of_name(s->positions_of_names(), name);
        if (p) value = get_sample_cell(*s, v.row, *p);
    }
    if (!p) return unknown_variable_name_error(name);
    // From here on the name is replaced by its position: if the cell of a name at position 2 is
    // empty, the error speaks of index 2.
    return ItemLookup{value, std::to_string(*p)};
}

ItemLookup lookup_by_position(const Sample& sample, uint64_t p) {
    // No range check is made here. For position 5 in a sample of 3 variables the value comes back
    // empty and what is "5", which sample_getitem turns into the error.
    ItemLookup out{SampleValue::none(), std::to_string(p)};
    if (const auto* o = std::get_if<SampleOwned>(&sample))
        out.value = owned_value_at(*o, p);
    else {
        const auto& v = std::get<SampleRowView>(sample);
        out.value = get_sample_cell(*v.sol.lock_read(), v.row, p);
    }
    return out;
}

Result<PyRef> sample_getitem(PyObject* self, PyObject* key) {
    auto me = MV_TRY(sample_ref(self));
    std::optional<VariableBox> var;
    std::optional<std::string> name;
    // Negative positions are refused, not counted from the end as in a Python list, so sample[-1]
    // is an error.
    int64_t index = 0;
    if (is_instance(key, ClassId::Variable)) {
        var = MV_TRY(extract_variable_value(key));
    } else if (PyUnicode_Check(key)) {
        name = MV_TRY(extract_str(key));
    } else {
        auto k = extract_i64(key);
        // A key that is neither a Variable, a str nor convertible to an integer gets the fixed
        // type error, a slice included. An interruption raised during the conversion is passed on
        // unchanged.
        if (!k.ok()) return keep_stop(std::move(k).error(), unsupported_index);
        index = k.value();
    }
    return call_guarded([&]() -> Result<PyRef> {
        ItemLookup found;
        // var and name are tested before index, whose initial 0 would otherwise pass for a real
        // position.
        if (var)
            found = lookup_by_variable(*me, **var);
        else if (name)
            found = MV_TRY(lookup_by_name(*me, *name));
        else if (index < 0)
            return negative_number_error(index);
        else
            found = lookup_by_position(*me, static_cast<uint64_t>(index));
        return value_or_index_error(found.value, found.what);
    });
}

Result<PyRef> sample_iter(PyObject* self) {
    auto me = MV_TRY(sample_ref(self));
    // Copies the sample into the iterator together with position 0, so each iter() call starts an
    // independent pass.
    return call_guarded([&]() -> Result<PyRef> { return create_object(ClassId::SampleIterator, SampleIterValue{*me, 0}); });
}

Result<PyRef> sample_str(PyObject* self) {
    auto me = MV_TRY(sample_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        if (auto* o = std::get_if<SampleOwned>(&*me)) return to_py(sample_list_text(o->actual));
        const auto& v = std::get<SampleRowView>(*me);
        std::string text;
        {
            // The check and the formatting share one lock so that both see the same row.
            auto s = v.sol.lock_read();
            MV_TRY(check_row(*s, v.row));
            text = MV_TRY(fmt_solution_row(*s, v.row));
        }
        return to_py(text);
    });
}

ClassMembers sample_members() {
    ClassMembers m = ClassMembers::of<Sample>();
    m.methods = {method<sample_to_dict>(sample_to_dict_spec, kToDictDoc)};
    // Subscripts arrive only through the mapping slot, which gets the key untouched. A sequence
    // item slot would let CPython add the length to negative indices in some calls, and they would
    // no longer be refused.
    m.slots = {
        slot<Py_tp_new, sample_new>(),
        slot<Py_mp_length, sample_len>(),
        slot<Py_sq_length, sample_len>(),
        slot<Py_mp_subscript, sample_getitem>(),
        slot<Py_tp_iter, sample_iter>(),
        slot<Py_tp_str, sample_str>(),
    };
    return m;
}

// --- SampleIterator

Result<PyRef> self_iter(PyObject* self) { return PyRef::borrow(self); }

Result<PyRef> sample_iter_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<SampleIterValue>(self, ClassId::SampleIterator));
    return call_guarded([&]() -> Result<PyRef> {
        // The position is used up even if the read or the conversion fails, so a later call goes
        // on with the next variable.
        const uint64_t p = me->pos++;
        SampleValue v;
        if (auto* o = std::get_if<SampleOwned>(&me->sample))
            v = owned_value_at(*o, p);
        else {
            const auto& rv = std::get<SampleRowView>(me->sample);
            // Locks for a single cell at a time, so changes made to the solution between two steps
            // are visible in the rest of the loop.
            v = get_sample_cell(*rv.sol.lock_read(), rv.row, p);
        }
        // A null result without an exception set is how an iterator tells Python that it is
        // finished.
        if (v.empty()) return PyRef();
        return sample_value_to_py(v);
    });
}

ClassMembers sample_iter_members() {
    ClassMembers m = ClassMembers::of<SampleIterValue>();
    m.slots = {
        slot<Py_tp_iter, self_iter>(),
        slot<Py_tp_iternext, sample_iter_next>(),
    };
    return m;
}

// --- Samples

Result<Borrow<SharedSolution>> samples_ref(PyObject* self) { return borrow_ref<SharedSolution>(self, ClassId::Samples); }

Result<PyRef> values_list(const std::vector<SampleValue>& vals) {
    return build_list(vals.size(), [&](size_t i) -> Result<PyRef> { return sample_value_to_py(vals[i]); });
}

const ArgSpec samples_tolist_spec{"Samples", "tolist", {}, 0};
Result<PyRef> samples_tolist(PyObject* self, Args args) {
    MV_TRY(parse_args(samples_tolist_spec, args, nullptr));
    auto me = MV_TRY(samples_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // the rows are copied under the lock, the lists made after it
        std::vector<std::vector<SampleValue>> rows;
        {
            // Holding one lock over the whole copy makes the list a picture of a single state of
            // the solution, at the cost of a full second copy in memory.
            auto s = me->lock_read();
            rows.reserve(s->n_samples);
            for (uint64_t r = 0; r < s->n_samples; ++r) rows.push_back(MV_TRY(solution_row_values(*s, r)));
        }
        // The outer list has one entry per row and each inner list one per variable. A solution
        // without rows gives an empty list.
        return build_list(rows.size(), [&](size_t r) { return values_list(rows[r]); });
    });
}

Result<uint64_t> samples_len(PyObject* self) {
    auto me = MV_TRY(samples_ref(self));
    return call_guarded([&]() -> Result<uint64_t> { return me->lock_read()->n_samples; });
}

Result<PyRef> samples_getitem(PyObject* self, PyObject* key) {
    auto me = MV_TRY(samples_ref(self));
    // A pair addresses one cell and returns its value; a single integer addresses a row and
    // returns a live sample of it. Tuples of another size are a type error.
    if (PyTuple_Check(key)) {
        if (PyTuple_GET_SIZE(key) != 2) return unsupported_index();
        auto r = extract_i64(PyTuple_GET_ITEM(key, 0));
        if (!r.ok()) return keep_stop(std::move(r).error(), unsupported_index);
        auto c = extract_i64(PyTuple_GET_ITEM(key, 1));
        if (!c.ok()) return keep_stop(std::move(c).error(), unsupported_index);
        const int64_t row = r.value(), col = c.value();
        return call_guarded([&]() -> Result<PyRef> {
            // Negatives are rejected before the casts below, which would turn -1 into a huge
            // unsigned number. The row is tested first, so (-1, -2) reports -1.
            if (row < 0) return negative_number_error(row);
            if (col < 0) return negative_number_error(col);
            // Neither index is compared with the solution's size here: a cell outside it comes
            // back empty. With 3 rows, samples[5, 1] fails with (5, 1) as the index in the
            // message.
            const SampleValue v =
                get_sample_cell(*me->lock_read(), static_cast<uint64_t>(row), static_cast<uint64_t>(col));
            return value_or_index_error(v, "(" + std::to_string(row) + ", " + std::to_string(col) + ")");
        });
    }
    auto k = extract_i64(key);
    if (!k.ok()) return keep_stop(std::move(k).error(), unsupported_index);
    const int64_t i = k.value();
    return call_guarded([&]() -> Result<PyRef> {
        if (i < 0) return negative_number_error(i);
        // Unlike the cell case no value is read, so the range has to be tested explicitly. With 3
        // rows, 2 is accepted and 3 is refused.
        if (static_cast<uint64_t>(i) >= me->lock_read()->n_samples) return index_out_of_bounds_error(std::to_string(i));
        // The lock has already been released. Should the row vanish afterwards, the sample's own
        // reads have to deal with it.
        return create_sample_object(Sample(SampleRowView{*me, static_cast<uint64_t>(i)}));
    });
}

Result<PyRef> samples_iter(PyObject* self) {
    auto me = MV_TRY(samples_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_object(ClassId::SamplesIterator, SamplesIterValue{*me, 0}); });
}

Result<PyRef> samples_str(PyObject* self) {
    auto me = MV_TRY(samples_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The text is produced under one lock, so it does not mix rows from before and after a
        // change.
        std::string text = MV_TRY(samples_text(*me->lock_read()));
        return to_py(text);
    });
}

ClassMembers samples_members() {
    // The payload is the solution handle itself, with no wrapper and no row list, so the object
    // has nothing to refresh when the solution changes.
    ClassMembers m = ClassMembers::of<SharedSolution>();
    m.methods = {method<samples_tolist>(samples_tolist_spec, kToListDoc)};
    m.slots = {
        slot<Py_mp_length, samples_len>(),
        slot<Py_sq_length, samples_len>(),
        slot<Py_mp_subscript, samples_getitem>(),
        slot<Py_tp_iter, samples_iter>(),
        slot<Py_tp_str, samples_str>(),
    };
    return m;
}

// --- SamplesIterator

Result<PyRef> samples_iter_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<SamplesIterValue>(self, ClassId::SamplesIterator));
    return call_guarded([&]() -> Result<PyRef> {
        const uint64_t row = me->next++;
        // The count is read at each step, so rows added during the loop are reached as well.
        if (row >= me->sol.lock_read()->n_samples) return PyRef();
        return create_sample_object(Sample(SampleRowView{me->sol, row}));
    });
}

ClassMembers samples_iter_members() {
    ClassMembers m = ClassMembers::of<SamplesIterValue>();
    m.slots = {
        slot<Py_tp_iter, self_iter>(),
        slot<Py_tp_iternext, samples_iter_next>(),
    };
    return m;
}

// The only one of these four classes registered with a constructor signature; it is the same spec
// sample_new parses its arguments with.
ClassRegistration sample_reg(ClassId::Sample, {.constructor = &sample_new_spec, .doc = R"doc(A sample object is an assignment of an actual value to each of the models'
variables.

Examples
--------
>>> sample = solution.samples[0]
>>> sample.to_dict())doc"}, sample_members);
ClassRegistration sample_iterator_reg(ClassId::SampleIterator, {.doc = R"doc(An iterator over the variable assignments of a solution's sample.

Examples
--------
>>> for value in sample:
...     print(value))doc"}, sample_iter_members);
ClassRegistration samples_reg(ClassId::Samples, {.doc = R"doc(A samples object is simply a set-like object that contains every different sample
of a solution.

Examples
--------
>>> samples = solution.samples
>>> samples[0])doc"}, samples_members);
ClassRegistration samples_iterator_reg(ClassId::SamplesIterator, {.doc = R"doc(An iterator over a solution's samples.

Examples
--------
>>> for sample in solution.samples:
...     print(sample))doc"}, samples_iter_members);

}  // namespace

Result<PyRef> create_sample_object(Sample s) { return create_object(ClassId::Sample, std::move(s)); }
Result<PyRef> create_samples_object(SharedSolution sol) { return create_object(ClassId::Samples, std::move(sol)); }
// Lets other bindings borrow the Sample inside a Python object under the same type check as the
// methods here.
Result<Borrow<Sample>> extract_sample_ref(PyObject* obj) { return sample_ref(obj); }

PyRef sample_value_to_py(const SampleValue& v) {
    // Only the real type uses the floating-point field. The other types share the integer field
    // and come out as int, so a two-valued variable gives 0 or 1, not a bool. The value must not
    // be empty.
    if (v.tag == Vtype::Real) return to_py(v.r);
    return to_py_int(v.i);
}

Result<void> set_sample_value_item(PyObject* dict, std::string_view name, const SampleValue& v) {
    PyRef k = to_py(name);
    PyRef val = sample_value_to_py(v);
    // PyDict_SetItem takes its own references to key and value, so k and val can release theirs on
    // return.
    if (PyDict_SetItem(dict, k.get(), val.get()) < 0) return fetch_pyerr();
    return {};
}

}  // namespace mv::py
